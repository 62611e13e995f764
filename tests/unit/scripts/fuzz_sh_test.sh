#!/usr/bin/env bash
# scripts/fuzz.sh against stand-in fuzzers: each case makes one target behave as libFuzzer
# does on a kind of finding, and the run must fail on it (and pass without one). The
# stand-ins write what libFuzzer writes: the "Running with" line, an artifact under
# -artifact_prefix and an exit status.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
for dir in "$source_dir"/tests/fuzz/*/; do names+=("$(basename "$dir")"); done
victim=${names[0]}

# Every target's stand-in; $work/behaviour/<name> says what it does (default: nothing found).
make_fuzzers() {
  local name
  mkdir -p "$work/behaviour"
  for name in "${names[@]}"; do
    mkdir -p "$work/build/tests/fuzz/$name"
    cat >"$work/build/tests/fuzz/$name/fuzz_$name" <<STANDIN
#!/usr/bin/env bash
prefix=
for arg; do case \$arg in -artifact_prefix=*) prefix=\${arg#*=} ;; esac; done
echo "INFO: Running with entropic power schedule (0xFF, 100)."
behaviour=\$(cat "$work/behaviour/$name" 2>/dev/null || echo clean)
case \$behaviour in
  clean) exit 0 ;;
  slow) echo slow >"\${prefix}slow-unit-1"; exit 0 ;;
  timeout) echo "==1== ERROR: libFuzzer: timeout after 10 seconds"; echo x >"\${prefix}timeout-1"; exit 70 ;;
  oom) echo "==1== ERROR: libFuzzer: out-of-memory (malloc(4294967296))"; echo x >"\${prefix}oom-1"; exit 71 ;;
  crash) echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"; echo x >"\${prefix}crash-1"; exit 1 ;;
  ubsan) echo "runtime error: signed integer overflow"; exit 1 ;;
esac
STANDIN
    chmod +x "$work/build/tests/fuzz/$name/fuzz_$name"
  done
}

failures=0
# expect <behaviour> <status wanted: 0 or 1> [finding file kept]
expect() {
  local behaviour=$1 wanted=$2 kept=${3:-} status=0
  echo "$behaviour" >"$work/behaviour/$victim"
  rm -rf "$work/build/fuzz-findings"
  (cd "$source_dir" && FUZZ_BUILD_DIR="$work/build" FUZZ_JOBS=2 scripts/fuzz.sh --run-only 1) \
    >"$work/out" 2>&1 || status=$?
  if [[ $status != "$wanted" ]]; then
    echo "FAILED: $behaviour: exit status $status, wanted $wanted" >&2
    cat "$work/out" >&2
    failures=$((failures + 1))
  fi
  if [[ -n $kept && ! -f $work/build/fuzz-findings/$victim/$kept ]]; then
    echo "FAILED: $behaviour: $kept not kept in $work/build/fuzz-findings/$victim" >&2
    failures=$((failures + 1))
  fi
}

make_fuzzers
expect clean 0
expect slow 0
expect timeout 1 timeout-1
expect oom 1 oom-1
expect crash 1 crash-1
expect ubsan 1
((failures == 0)) && echo "fuzz.sh fails on every kind of finding"
exit "$((failures > 0))"
