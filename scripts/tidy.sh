#!/usr/bin/env bash
# clang-tidy 14 with the repository's .clang-tidy over the layers where the service thread, the
# sign task and the dialogs meet and where every page's input is handled: base/, actions/ and
# service/ (with the headers of every layer they include). Needs the compile commands of a
# configured build tree (default build/). Fails on any finding.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${1:-build}
tidy=${CLANG_TIDY:-clang-tidy-14}
jobs=${KX_JOBS:-$(nproc)}
[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json: configure $build first" >&2; exit 1; }
git ls-files 'base/*.cpp' 'actions/*.cpp' 'service/*.cpp' |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' >&2)
