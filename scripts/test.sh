#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with warnings as errors, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh

jobs=${KX_JOBS:-$(nproc)}
run_suite() {  # run_suite BUILD_DIR CMAKE_ARGS... ; builds and runs ctest in that folder
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${KX_CTEST_ARGS:-})
}

run_suite build
if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  # Benchmarks are not built there; the browser and window tests run once, in the normal build.
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
    KX_CTEST_ARGS="-LE 'browser|gui-xvfb'" run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BUILD_BENCH=OFF
fi
