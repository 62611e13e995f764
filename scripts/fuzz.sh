#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its seed
# corpus. New inputs go to a scratch directory, so the committed seeds stay as they are.
#
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVANE_FUZZ=ON >/dev/null
targets=()
for dir in tests/fuzz/*/; do
  name=$(basename "$dir")
  targets+=("fuzz_$name")
done
cmake --build "$build" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for dir in tests/fuzz/*/; do
  name=$(basename "$dir")
  mkdir -p "$scratch/$name"
  echo "== fuzz_$name for ${seconds}s"
  "$build/tests/fuzz/$name/fuzz_$name" "$scratch/$name" "$dir/corpus" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name/" 2>&1 \
    | grep -E '^(stat::number_of_executed_units|INFO: Running with|==[0-9]+==ERROR)' || true
  if compgen -G "$scratch/$name/crash-*" >/dev/null || compgen -G "$scratch/$name/leak-*" >/dev/null; then
    echo "fuzz_$name found a failing input:" "$scratch/$name"/{crash,leak}-* >&2
    exit 1
  fi
done
