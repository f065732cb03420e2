#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with warnings as errors, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then a short run of every fuzz target
# (scripts/fuzz.sh; KX_SKIP_FUZZ=1 leaves it out). Installs what is missing first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh

jobs=${KX_JOBS:-$(nproc)}
build() {  # build DIR CMAKE_ARGS...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # run_tests DIR CTEST_ARGS...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

build build
run_tests build

if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  # Benchmarks are not built there; the browser, real-window and package tests run once, above.
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests build-asan -LE 'browser|gui-xvfb|package'
fi

if [[ ${KX_SKIP_FUZZ:-0} != 1 ]]; then
  KX_JOBS=$jobs bash scripts/fuzz.sh
fi
