#!/usr/bin/env bash
# Checks of the source tree that need no build: every C++ file is formatted with the repository's
# .clang-format (clang-format 14 from Debian), and no file includes a layer above its own (see
# ARCHITECTURE.md). Prints each offence and fails when there is one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
status=0

format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "$format not found (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v '^tests/browser/node_modules/')
# Many files per run and two runs at a time; each offending file is named in a "FILE:LINE:COL:
# error:" line of the output.
mapfile -t unformatted < <(printf '%s\0' "${sources[@]}" |
  xargs -0 -n 40 -P "${KX_JOBS:-$(nproc)}" "$format" --style=file --dry-run --Werror 2>&1 |
  sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
if ((${#unformatted[@]})); then
  echo "Not formatted with .clang-format (run: $format -i FILE):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  status=1
fi

# layer: the project folders its files may include (besides its own).
declare -A allowed=(
  [base]=""
  [token]="base"
  [crypto]="base token"
  [ui]="base"
  [actions]="base token crypto ui"
  [service]="base token crypto ui actions"
)
for layer in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    [[ $file == ui/qt/* ]] && continue  # the Qt layer sits beside app/ (ARCHITECTURE.md)
    included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"${line#*:}")
    [[ $included == "$layer" ]] && continue
    if [[ " ${allowed[$layer]} " != *" $included "* ]]; then
      echo "Layer fault: $line" >&2
      status=1
    fi
  done < <(git grep -n -E '#include "[a-z_]+/' -- "$layer/" || true)
done
# The Qt dialogs include only the bottom and the dialog logic.
while IFS= read -r line; do
  echo "Layer fault: $line" >&2
  status=1
done < <(git grep -n -E '#include "(token|crypto|actions|service|app)/' -- 'ui/qt/' || true)
exit $status
