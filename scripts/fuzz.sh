#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in build-fuzz/ and runs each for
# a bounded time over its seed corpus (CTest label "fuzz"). KX_FUZZ_SECONDS sets the time per
# target (default 20). A finding fails the run and is left in build-fuzz/fuzz/ as crash-*,
# timeout-* or leak-*; reproduce it with build-fuzz/fuzz/<target> <file>.
# `fuzz.sh --build` only builds, `fuzz.sh --run` only runs what was built (the test command builds
# while other tests run).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
dir=${KX_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${KX_JOBS:-$(nproc)}
step=${1:-all}
case $step in --build | --run | all) ;; *) echo "usage: fuzz.sh [--build | --run]" >&2; exit 2 ;; esac

if [[ $step != --run ]]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Only what the fuzz targets need: no Qt, tests or benchmarks in this tree.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKX_FUZZ=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    -DKX_BUILD_QT=OFF -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF -DKX_FUZZ_SECONDS="${KX_FUZZ_SECONDS:-20}" \
    "${launcher[@]}" >/dev/null
  targets=(fuzz_intake_body fuzz_intake_http fuzz_certificate fuzz_pkcs7_bundle fuzz_codecs fuzz_encryption_actions)
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
fi
if [[ $step != --build ]]; then
  # KX_FUZZ_EXCLUDE: a regular expression of targets built but not run (default: none).
  exclude=${KX_FUZZ_EXCLUDE-}
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L fuzz ${exclude:+-E "$exclude"})
fi
