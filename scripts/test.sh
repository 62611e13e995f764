#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300

# The unit and integration tests again under AddressSanitizer+UBSan and under ThreadSanitizer
# (about 25 minutes on 2 cores, nearly all of it building). SANITIZERS="" skips them for a
# quick local run; SANITIZERS=thread runs one.
sanitizers=${SANITIZERS-address thread}
# shellcheck disable=SC2086  # one word per sanitizer
[[ -z $sanitizers ]] || scripts/sanitize.sh $sanitizers

# The fuzz targets build with clang and run a minute each over their seeds
# (FUZZ_SECONDS shortens it).
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
