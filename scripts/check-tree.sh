#!/usr/bin/env bash
# Checks of the source tree that need no build: every C++ file is formatted with the repository's
# .clang-format (clang-format 14 from Debian), and no file includes a layer above its own (see
# ARCHITECTURE.md). Prints each offence and fails when there is one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
status=0

format=${CLANG_FORMAT:-clang-format-14}
mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v '^tests/browser/node_modules/')
unformatted=()
for file in "${sources[@]}"; do
  if ! "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then unformatted+=("$file"); fi
done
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
