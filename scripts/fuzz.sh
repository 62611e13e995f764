#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its seed
# corpus, as many at once as there are cores. New inputs go to a scratch directory, so the
# committed seeds stay as they are.
#
# Every finding fails the run: a crash, a sanitizer report (UndefinedBehaviorSanitizer
# included: the targets are built not to recover from it), a leak, an input that runs
# longer than the per-input bound, memory beyond the bound, and any other non-zero exit
# of the fuzzer. A finding's input is copied to <build>/fuzz-findings/<target>/; once the
# fault is fixed, add it to the target's corpus as regression-<what>, so that every later
# run replays it first (libFuzzer runs each corpus input before it mutates any).
#
#   scripts/fuzz.sh [--build-only|--run-only] [seconds-per-target]   (default 60; the test command runs 30)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (default: nproc),
#   FUZZ_INPUT_SECONDS (default 10: the bound on one input), FUZZ_RSS_MB (default 2048: the
#   bound on the fuzzer's memory, and on a single allocation).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/debian.sh
. scripts/lib/debian.sh
phase=all
case ${1:-} in
  --build-only) phase=build; shift ;;
  --run-only) phase=run; shift ;;
esac
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
input_seconds=${FUZZ_INPUT_SECONDS:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
findings_dir=$build/fuzz-findings

names=()
for dir in tests/fuzz/*/; do
  names+=("$(basename "$dir")")
done

build_targets() {
  local boost_version clang_version
  release_versions
  CXX=clang++-$clang_version cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVANE_FUZZ=ON -DOLVANE_WERROR=ON >/dev/null
  cmake --build "$build" --target "${names[@]/#/fuzz_}"
}

# Runs one target; its output goes to <scratch>/<name>.log, its exit status to
# <scratch>/<name>.status and failing inputs to <scratch>/<name>/.
run_target() {
  local name=$1 scratch=$2 status=0
  mkdir -p "$scratch/$name/new"
  "$build/tests/fuzz/$name/fuzz_$name" "$scratch/$name/new" "tests/fuzz/$name/corpus" \
    -max_total_time="$seconds" -timeout="$input_seconds" -rss_limit_mb="$rss_mb" \
    -malloc_limit_mb="$rss_mb" -print_final_stats=1 -artifact_prefix="$scratch/$name/" \
    >"$scratch/$name.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}

# The inputs libFuzzer wrote for a finding (crash-, leak-, timeout-, oom- ...); slow-unit-
# files only report a slow input that stayed within the bound.
findings_of() {
  local dir=$1 file
  for file in "$dir"/*-*; do
    [[ -f $file && $(basename "$file") != slow-unit-* ]] && echo "$file"
  done
  return 0
}

# Prints one target's result; returns 1 when the run found something or did not run.
check_target() {
  local name=$1 scratch=$2 status
  echo "== fuzz_$name"
  if ! grep -q '^INFO: Running with' "$scratch/$name.log"; then
    echo "fuzz_$name did not start:" >&2
    cat "$scratch/$name.log" >&2
    return 1
  fi
  grep -E '^(stat::number_of_executed_units|INFO: Running with|==[0-9]+==ERROR)' "$scratch/$name.log" || true
  status=$(<"$scratch/$name.status")
  local -a found
  mapfile -t found < <(findings_of "$scratch/$name")
  if [[ $status == 0 && ${#found[@]} -eq 0 ]]; then
    return 0
  fi
  echo "fuzz_$name failed (exit status $status):" >&2
  cat "$scratch/$name.log" >&2
  if ((${#found[@]})); then
    mkdir -p "$findings_dir/$name"
    cp "${found[@]}" "$findings_dir/$name/"
    echo "fuzz_$name: the failing input is kept in $findings_dir/$name/; reproduce with" \
      "$build/tests/fuzz/$name/fuzz_$name <file>, and once fixed add it to" \
      "tests/fuzz/$name/corpus/ as regression-<what>" >&2
  fi
  return 1
}

run_targets() {
  local scratch
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064  # expand now: the directory is this run's
  trap "rm -rf '$scratch'" EXIT
  echo "== ${#names[@]} fuzz targets for ${seconds}s each, $jobs at a time" \
    "(at most ${input_seconds}s and ${rss_mb} MB per input)"
  local running=0 name
  for name in "${names[@]}"; do
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    run_target "$name" "$scratch" &
    running=$((running + 1))
  done
  wait

  local failed=0
  for name in "${names[@]}"; do
    check_target "$name" "$scratch" || failed=1
  done
  return "$failed"
}

[[ $phase == run ]] || build_targets
[[ $phase == build ]] || run_targets
