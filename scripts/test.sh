#!/usr/bin/env bash
# Builds everything and runs every test: the tree checks (formatting, layers), the normal build
# with warnings as errors and its tests, clang-tidy over base/, actions/ and service/, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer build of the service,
# sign, login and dialog tests, then a short run of every fuzz target (scripts/fuzz.sh;
# KX_SKIP_FUZZ=1 leaves it out). Installs what is missing first. Prints the time of each phase at
# the end.
#
# The normal tree is built with GCC, as Debian builds the package; the sanitizer trees with clang,
# whose instrumented builds take about half GCC's time here, as the fuzz tree always was.
#
# Tests spend much of their time waiting (for processes, windows, browsers, the token), so the
# work no test waits for — clang-tidy, then the sanitizer and fuzz builds — runs in a queue beside
# the tests at the lowest priority: the tests keep the processors when they want them, the queue
# takes what they leave. Each test phase starts when its build is done. KX_SERIAL=1 runs every
# step one after the other instead.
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
queue_pid=
queue=$(mktemp -d)
logger_pid=
finish() {
  local status=$?
  set +e
  if [[ -n $queue_pid ]]; then kill -- "-$queue_pid" 2>/dev/null; fi
  if [[ -n $logger_pid ]]; then
    kill "$logger_pid" 2>/dev/null
    wait "$logger_pid" 2>/dev/null
    rm -f /dev/log.test-run-aside  # left by a log test that ended before it put the logger back
  fi
  phase end
  unset 'phases[-1]'
  printf '%s\n' "Time per phase:" "${phases[@]/#/  }"
  local done_step
  for done_step in "$queue"/*.rc; do
    [[ -f $done_step ]] || continue
    read -r _ took <"$done_step"
    printf '  %s (%s): %s s\n' "$(basename "$done_step" .rc)" \
      "$([[ ${KX_SERIAL:-0} == 1 ]] && echo "after the tests" || echo "in the queue beside the tests")" "$took"
  done
  printf '  total: %s s\n' "$SECONDS"
  [[ -f $queue/why.txt ]] && cat "$queue/why.txt"
  rm -rf "$queue"
  exit "$status"
}
trap finish EXIT

phase install
bash scripts/install-deps.sh --tests

jobs=${KX_JOBS:-$(nproc)}
debug=${KX_DEBUG_INFO:--g1}
build() {  # build DIR CMAKE_ARGS... [-- TARGETS...]
  local dir=$1; shift
  local args=() targets=()
  while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
  (($#)) && { shift; targets=(--target "$@"); }
  cmake -S . -B "$dir" -G Ninja -DKX_WERROR=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DCMAKE_C_FLAGS_DEBUG="$debug" \
    -DCMAKE_CXX_FLAGS_DEBUG="$debug" "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}
run_tests() {  # run_tests DIR CTEST_ARGS...
  local dir=$1 rc=0; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || rc=$?
  if ((rc != 0)); then  # the first lines of each failed check, for the end of the run's output
    {
      echo "Why the tests of $dir failed (first lines of each failed check):"
      grep -a -A4 -E ': Failure$|^Value of:|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' \
        "$dir/Testing/Temporary/LastTest.log" | cut -c1-160 | head -n 24
    } >"$queue/why.txt" 2>/dev/null || true
  fi
  return "$rc"
}
export -f build
export jobs debug

# The queue: steps run one after the other in the background, each step's output kept in
# $queue/NAME.log and its exit status and time in $queue/NAME.rc once it ends.
queued=()
queue_step() {  # queue_step NAME COMMAND...: adds a step
  queued+=("$(printf '%q ' "$@")")
}
step() {  # step NAME COMMAND...: runs one step of the queue (in a shell of its own, which stops at
  local name=$1 start=$SECONDS rc=0; shift  # the step's first failing command)
  bash -euo pipefail -c '"$@"' step "$@" >"$queue/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$queue/$name.rc.part" && mv "$queue/$name.rc.part" "$queue/$name.rc"
}
start_queue() {
  if [[ ${KX_SERIAL:-0} == 1 ]]; then return; fi
  set -m  # the queue in a process group of its own, which `finish` can end as a whole
  (
    set +e
    renice -n 19 -p "$BASHPID" >/dev/null
    for command in "${queued[@]}"; do eval "step $command"; done
  ) &
  queue_pid=$!
  set +m
}
await() {  # await NAME: the step's output once it has ended (run here when there is no queue)
  local name=$1 rc took
  if [[ ${KX_SERIAL:-0} == 1 ]]; then
    local command
    for command in "${queued[@]}"; do
      [[ $command == "$(printf '%q ' "$name")"* ]] && eval "step $command"
    done
  fi
  while [[ ! -f $queue/$name.rc ]]; do
    if [[ -n $queue_pid ]] && ! kill -0 "$queue_pid" 2>/dev/null && [[ ! -f $queue/$name.rc ]]; then
      echo "the queue ended before '$name'" >&2; exit 1
    fi
    sleep 1
  done
  read -r rc took <"$queue/$name.rc"
  echo "== $name ($took s)"
  cat "$queue/$name.log"
  ((rc == 0)) || { echo "$name failed" >&2; exit "$rc"; }
}

# Where threads share state by design: the service thread and the endpoint, the sign task and
# the replug watcher beside their dialogs, the dialog controllers. No Qt (not instrumented).
tsan_tests=(service/service_intake_test service/service_endpoint_test service/service_preflight_test
            actions/kx_sign_action_tests actions/kx_library_action_tests ui/ui_logic_test)
# clang with its own linker (lld links the instrumented programs in a fraction of ld's time).
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
       -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
[[ ${KX_SKIP_TIDY:-0} == 1 ]] || queue_step clang-tidy env KX_JOBS="$jobs" bash scripts/tidy.sh build
if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  # Benchmarks are not built there; the browser, real-window and package tests run once, in the
  # normal tree, and are not built either.
  queue_step "ASan build" build build-asan "${clang[@]}" -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON \
    -DKX_BUILD_BENCH=OFF -DKX_BROWSER_TESTS=OFF -DKX_XVFB_TESTS=OFF -DKX_PACKAGE_TESTS=OFF
  queue_step "TSan build" build build-tsan "${clang[@]}" -DKX_TSAN=ON -DKX_BUILD_QT=OFF -DKX_WINDOW_TESTS=OFF \
    -DKX_BROWSER_TESTS=OFF -DKX_BUILD_BENCH=OFF -- "${tsan_tests[@]##*/}"
fi
[[ ${KX_SKIP_FUZZ:-0} == 1 ]] || queue_step "fuzz build" env KX_JOBS="$jobs" bash scripts/fuzz.sh --build

phase "tree checks"
bash scripts/check-tree.sh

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

# Every desktop has a system logger; this kind of machine has none, and each log line then goes to
# the console at about a millisecond a line, which would make the tests' agents slow for no test's
# sake. kx_log_sink stands in for one during the run (the log tests set it aside while they bind
# their own, KX_TEST_RUN_LOGGER).
if [[ ! -e /dev/log ]]; then
  build/tests/support/kx_log_sink &
  logger_pid=$!
  for _ in $(seq 50); do [[ -S /dev/log ]] && break; sleep 0.1; done
  if [[ -S /dev/log ]]; then
    export KX_TEST_RUN_LOGGER=1
  else  # not allowed to bind there (not root): the tests run as before, only slower
    echo "kx_log_sink could not listen at /dev/log; log lines go to the console" >&2
    kill "$logger_pid" 2>/dev/null || true
    logger_pid=
  fi
fi

start_queue
phase "normal tests"
run_tests build

if [[ ${KX_SKIP_TIDY:-0} != 1 ]]; then
  phase "clang-tidy (what was left)"
  await clang-tidy
fi

if [[ ${KX_SKIP_SANITIZERS:-0} != 1 ]]; then
  phase "ASan build (what was left)"
  await "ASan build"
  phase "ASan tests"
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests build-asan -LE 'browser|gui-xvfb|package'

  phase "TSan build (what was left)"
  await "TSan build"
  phase "TSan tests"
  tsan_run() {  # tsan_run TEST: one program, its log in build-tsan/tsan-NAME.log
    echo "ThreadSanitizer: $1"
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout 600 "tests/$1" \
      --gtest_brief=1 >"tsan-${1##*/}.log" 2>&1) || { tail -n 80 "build-tsan/tsan-${1##*/}.log"; return 1; }
  }
  export -f tsan_run
  printf '%s\n' "${tsan_tests[@]}" | xargs -P "$jobs" -I{} bash -c 'tsan_run "$1"' tsan {}
fi

if [[ ${KX_SKIP_FUZZ:-0} != 1 ]]; then
  phase "fuzz build (what was left)"
  await "fuzz build"
  phase "fuzz runs"
  KX_JOBS=$jobs bash scripts/fuzz.sh --run
fi
