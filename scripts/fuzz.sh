#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its seed
# corpus, as many at once as there are cores. New inputs go to a scratch directory, so the
# committed seeds stay as they are.
#
#   scripts/fuzz.sh [--build-only|--run-only] [seconds-per-target]   (default 60; the test command runs 30)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
phase=all
case ${1:-} in
  --build-only) phase=build; shift ;;
  --run-only) phase=run; shift ;;
esac
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

names=()
for dir in tests/fuzz/*/; do
  names+=("$(basename "$dir")")
done

build_targets() {
  CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVANE_FUZZ=ON -DOLVANE_WERROR=ON >/dev/null
  cmake --build "$build" --target "${names[@]/#/fuzz_}"
}

# Runs one target; its output goes to <scratch>/<name>.log, failing inputs to <scratch>/<name>/.
run_target() {
  local name=$1 scratch=$2
  mkdir -p "$scratch/$name/new"
  "$build/tests/fuzz/$name/fuzz_$name" "$scratch/$name/new" "tests/fuzz/$name/corpus" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name/" \
    >"$scratch/$name.log" 2>&1 || true
}

run_targets() {
  local scratch
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064  # expand now: the directory is this run's
  trap "rm -rf '$scratch'" EXIT
  echo "== ${#names[@]} fuzz targets for ${seconds}s each, $jobs at a time"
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
    echo "== fuzz_$name"
    if ! grep -q '^INFO: Running with' "$scratch/$name.log"; then
      echo "fuzz_$name did not start:" >&2
      cat "$scratch/$name.log" >&2
      failed=1
      continue
    fi
    grep -E '^(stat::number_of_executed_units|INFO: Running with|==[0-9]+==ERROR)' "$scratch/$name.log" || true
    if compgen -G "$scratch/$name/crash-*" >/dev/null || compgen -G "$scratch/$name/leak-*" >/dev/null; then
      echo "fuzz_$name found a failing input:" "$scratch/$name"/{crash,leak}-* >&2
      cat "$scratch/$name.log" >&2
      failed=1
    fi
  done
  return "$failed"
}

[[ $phase == run ]] || build_targets
[[ $phase == build ]] || run_targets
