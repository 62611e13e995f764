#!/usr/bin/env bash
# Builds the unit and integration tests with sanitizers and runs them:
#   build-asan  AddressSanitizer with UndefinedBehaviorSanitizer (and LeakSanitizer)
#   build-tsan  ThreadSanitizer
# Only the test programs and what they start (daemon, simulator) are built: no benchmarks,
# no end-to-end tests, no fuzz targets. A report from any process, also from a daemon or a
# simulator that a test started, fails the run: every report goes to <build>/sanitizer-logs
# and is printed at the end.
#
#   scripts/sanitize.sh [--build-only|--test-only] [address|thread]...   (default: address thread)
# Environment: SANITIZE_JOBS (default: nproc), ASAN_BUILD_DIR, TSAN_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${SANITIZE_JOBS:-$(nproc)}
phase=all
case ${1:-} in
  --build-only) phase=build; shift ;;
  --test-only) phase=test; shift ;;
esac
kinds=("$@")
[[ ${#kinds[@]} -gt 0 ]] || kinds=(address thread)

# Unoptimised: a quarter less compile time than -O1 (the builds dominate the run), exact
# stacks, and none of g++'s flow warnings that misfire on instrumented optimised code
# (Asio's coroutine frames as mismatched new/delete, std::regex as maybe-uninitialized).
# Line tables are all a report needs; assertions stay on (no NDEBUG) so a misused result
# fails loudly here.
flags="-O0 -g1"

build_dir_for() {
  case $1 in
    address) echo "${ASAN_BUILD_DIR:-build-asan}" ;;
    thread) echo "${TSAN_BUILD_DIR:-build-tsan}" ;;
    *) echo "unknown sanitizer '$1' (address or thread)" >&2; exit 2 ;;
  esac
}

# The link outputs of every executable below tests/unit and tests/integration. Building
# them by path also builds the programs they declare as dependencies.
test_programs() {
  ninja -C "$1" -t targets all |
    sed -nE 's#^(tests/(unit|integration)/[^:[]+): CXX_EXECUTABLE_LINKER.*#\1#p'
}

sanitizer_env() {
  local logs=$1
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:log_path=$logs/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
  export LSAN_OPTIONS="log_path=$logs/lsan"
}

build_one() {
  local kind=$1 build
  build=$(build_dir_for "$kind") || return 2
  local started=$SECONDS
  echo "== $kind: configure and build in $build"
  # Checked by hand from here on: the caller's "||" switches errexit off inside.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DOLVANE_SANITIZE="$kind" -DOLVANE_FUZZ=OFF -DOLVANE_WERROR=ON \
    >/dev/null || return 1
  local -a programs
  mapfile -t programs < <(test_programs "$build")
  if [[ ${#programs[@]} -eq 0 ]]; then
    echo "no test programs found in $build" >&2
    return 1
  fi
  ninja -C "$build" -j "$jobs" "${programs[@]}" || return 1
  echo "== $kind: build $((SECONDS - started))s"
}

test_one() {
  local kind=$1 build
  build=$(build_dir_for "$kind") || return 2
  local started=$SECONDS
  local logs="$root/$build/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs" || return 1
  echo "== $kind: unit and integration tests"
  local status=0
  (sanitizer_env "$logs" &&
    ctest --test-dir "$build" -L '^(unit|integration)$' --output-on-failure --no-tests=error \
      -j "$jobs" --timeout 600) || status=$?
  if compgen -G "$logs/*" >/dev/null; then
    echo "== $kind: sanitizer reports" >&2
    for report in "$logs"/*; do
      echo "--- $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  echo "== $kind: tests $((SECONDS - started))s"
  return "$status"
}

overall=0
for kind in "${kinds[@]}"; do
  if [[ $phase != test ]]; then
    build_one "$kind" || { overall=1; continue; }
  fi
  if [[ $phase != build ]]; then
    test_one "$kind" || overall=1
  fi
done
exit "$overall"
