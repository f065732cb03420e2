#!/usr/bin/env bash
# Builds everything and runs every test: the tree checks (formatting, layers), the normal build
# with warnings as errors and its tests, clang-tidy over base/, actions/ and service/, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer build of the service,
# sign, login and dialog tests, then a short run of every fuzz target (scripts/fuzz.sh;
# KX_SKIP_FUZZ=1 leaves it out). Installs what is missing first. Prints the time of each phase at
# the end.
#
# The three trees are built with line tables only (-g1: file, line and function names in every
# backtrace and sanitizer report, no variable locations), which takes a quarter less compile time
# than full debug information; KX_DEBUG_INFO=-g builds them with full debug information instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

phases=()
phase_start=$SECONDS
phase() {  # phase NAME: ends the running phase and names the next
  local now=$SECONDS
  ((${#phases[@]})) && phases[-1]+=" $((now - phase_start)) s"
  phases+=("$1:")
  phase_start=$now
}
report_phases() {
  phase end
  unset 'phases[-1]'
  printf '%s\n' "Time per phase:" "${phases[@]/#/  }" "  total: $SECONDS s"
}
trap report_phases EXIT

phase install
bash scripts/install-deps.sh

jobs=${KX_JOBS:-$(nproc)}
debug=${KX_DEBUG_INFO:--g1}
build() {  # build DIR CMAKE_ARGS...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKX_WERROR=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_C_FLAGS_DEBUG="$debug" \
    -DCMAKE_CXX_FLAGS_DEBUG="$debug" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}
run_tests() {  # run_tests DIR CTEST_ARGS...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@")
}

phase "tree checks"
bash scripts/check-tree.sh

targets=()
phase "normal build"
# The normal tree is configured as the Debian package is built (for /usr, with dpkg-buildflags'
# hardening flags, source paths relative to the source folder), so that the package test packs the
# agent of this very tree instead of building a second one (scripts/package.sh --tree).
deb_flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2" \
    dpkg-buildflags --get "$1"
}
debian_c="$(deb_flags CPPFLAGS) $(deb_flags CFLAGS) -ffile-prefix-map=$here/="
debian_cxx="$(deb_flags CPPFLAGS) $(deb_flags CXXFLAGS) -ffile-prefix-map=$here/="
build build -DCMAKE_INSTALL_PREFIX=/usr -DKX_PACKAGE_FROM_TREE=ON -DCMAKE_C_FLAGS="$debian_c" \
  -DCMAKE_CXX_FLAGS="$debian_cxx" -DCMAKE_EXE_LINKER_FLAGS="$(deb_flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(deb_flags LDFLAGS)"
phase "normal tests"
run_tests build

if [[ ${KX_SKIP_TIDY:-0} != 1 ]]; then
  phase clang-tidy
  KX_JOBS=$jobs bash scripts/tidy.sh build
fi

if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  # Benchmarks are not built there; the browser, real-window and package tests run once, above,
  # and are not built either.
  phase "ASan build"
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BUILD_BENCH=OFF -DKX_BROWSER_TESTS=OFF \
    -DKX_XVFB_TESTS=OFF -DKX_PACKAGE_TESTS=OFF
  phase "ASan tests"
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests build-asan -LE 'browser|gui-xvfb|package'
fi

if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  # Where threads share state by design: the service thread and the endpoint, the sign task and
  # the replug watcher beside their dialogs, the dialog controllers. No Qt (not instrumented).
  tsan_tests=(service/service_intake_test service/service_endpoint_test service/service_preflight_test
              actions/kx_sign_action_tests actions/kx_library_action_tests ui/ui_logic_test)
  phase "TSan build"
  targets=(--target "${tsan_tests[@]##*/}")
  build build-tsan -DKX_TSAN=ON -DKX_BUILD_QT=OFF -DKX_WINDOW_TESTS=OFF -DKX_BROWSER_TESTS=OFF -DKX_BUILD_BENCH=OFF
  phase "TSan tests"
  for test in "${tsan_tests[@]}"; do
    echo "ThreadSanitizer: $test"
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout 600 "tests/$test" \
      --gtest_brief=1 >"tsan-${test##*/}.log" 2>&1) || { tail -n 80 "build-tsan/tsan-${test##*/}.log"; exit 1; }
  done
fi

if [[ ${KX_SKIP_FUZZ:-0} != 1 ]]; then
  phase "fuzz build and runs"
  KX_JOBS=$jobs bash scripts/fuzz.sh
fi
