#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test tier:
#   release   the release build: unit, integration and end-to-end tests (Squid, whole
#             stack, headless Chromium)
#   address   unit and integration tests under AddressSanitizer+UBSan
#   thread    unit and integration tests under ThreadSanitizer
#   fuzz      every libFuzzer target for a bounded time
#
# The build of each later tier runs at idle CPU priority while the tests of the tier before
# it run. The tests spend much of their time waiting on processes, sockets and timers; that
# time goes to compiling, while the tests keep the CPU whenever they want it, so their
# timing is what it would be on a quiet machine. Every tier runs even when an earlier one
# failed; the run fails if any stage did, and ends with a table of stage times.
#
# Environment:
#   SANITIZERS     sanitizer tiers to run (default "address thread"; "" skips both)
#   FUZZ_SECONDS   seconds per fuzz target (default 60; the targets run as many at once as
#                  there are cores); FUZZ_SECONDS=0 skips the fuzz tier
#   BUILD_DIR      the release build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

# Used only when ccache is installed: objects are shared between clones in other folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

build=${BUILD_DIR:-build}
sanitizers=${SANITIZERS-address thread}
fuzz_seconds=${FUZZ_SECONDS:-60}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Idle scheduling for background builds; plain nice where the kernel refuses SCHED_IDLE.
if chrt --idle 0 true 2>/dev/null; then
  idle=(chrt --idle 0)
else
  idle=(nice -n 19)
fi

stage_names=()
stage_seconds=()
stage_results=()
record() {
  stage_names+=("$1")
  stage_seconds+=("$2")
  stage_results+=("$3")
}

# run <name> <command...>: a stage in the foreground.
run() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  record "$name" $((SECONDS - started)) "$status"
}

# start_background <name> <command...>: a build at idle priority; its output is kept and
# shown when the stage is collected, so that it does not interleave with the tests'.
background_name=""
start_background() {
  background_name=$1
  shift
  echo "=== $background_name (in the background)"
  (
    started=$SECONDS status=0
    "${idle[@]}" "$@" >"$logs/background.log" 2>&1 || status=$?
    echo "$((SECONDS - started)) $status" >"$logs/background.result"
  ) &
}

collect_background() {
  [[ -n $background_name ]] || return 0
  wait || true
  local seconds status
  read -r seconds status <"$logs/background.result"
  echo "=== $background_name: output"
  cat "$logs/background.log"
  record "$background_name" "$seconds" "$status"
  background_name=""
}

release_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$build"
}

release_tests() {
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300
}

run "install packages" scripts/install-deps.sh
run "release: build" release_build

# The later tiers in order; each one's build overlaps the tests of the tier before it.
tiers=()
for kind in $sanitizers; do
  tiers+=("$kind")
done
((fuzz_seconds == 0)) || tiers+=(fuzz)

build_tier() {
  case $1 in
    fuzz) start_background "fuzz: build" scripts/fuzz.sh --build-only ;;
    *) start_background "$1: build" scripts/sanitize.sh --build-only "$1" ;;
  esac
}

test_tier() {
  case $1 in
    release) run "release: tests" release_tests ;;
    fuzz) run "fuzz: ${fuzz_seconds}s per target" scripts/fuzz.sh --run-only "$fuzz_seconds" ;;
    *) run "$1: tests" scripts/sanitize.sh --test-only "$1" ;;
  esac
}

previous=release
for tier in "${tiers[@]}"; do
  build_tier "$tier"
  test_tier "$previous"
  collect_background
  previous=$tier
done
test_tier "$previous"

echo
echo "Stage times (the background builds overlap the tests listed before them):"
failed=0
for i in "${!stage_names[@]}"; do
  result=passed
  if [[ ${stage_results[$i]} != 0 ]]; then
    result="FAILED (status ${stage_results[$i]})"
    failed=1
  fi
  printf '  %-32s %5ss  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "$result"
done
printf '  %-32s %5ss\n' "total" "$SECONDS"
exit "$failed"
