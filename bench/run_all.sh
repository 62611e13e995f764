#!/usr/bin/env bash
# Regenerates the performance figures of docs/development.md in one run and prints them as Markdown:
# local exchanges against the do-nothing floor, the evaluation's CPU cost, the
# substitution path against the simulator, start-up time, Squid with and without
# adaptation. Takes about ten minutes; needs root (private mount and PID namespaces).
#
#   bench/run_all.sh [build-dir]          (default: build)
#   SKIP_SQUID=1 bench/run_all.sh         (everything but the Squid comparison)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

# A build directory configured before bench/squid had targets does not know them yet.
[[ -d $build/bench/squid ]] || cmake "$build" >/dev/null
ninja -C "$build" -j2 olvane-icap olvane-sim ecap_relay bench_exchange_client bench_nope_server \
  bench_frame_writer bench_time_to_listen bench_evaluation bench_null_module >/dev/null

load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
load_start=$(load)

echo "Produced by \`bench/run_all.sh\` on $(date -u '+%Y-%m-%d'), commit $(git -C "$here" rev-parse --short HEAD),"
echo "$cpu, $(nproc) cores, RelWithDebInfo build."
echo
echo "#### Local socket, NOPE path against the do-nothing floor"
echo
echo "\`bench/local_socket/run.sh\`, 20,000 exchanges per row; each exchange is what the adapter"
echo "does per request (connect, send a login-sized frame, shut down writing, read to end, close)."
echo
"$here/local_socket/run.sh" "$build" 20000
echo
echo "#### Substitution path, daemon connected to the platform simulator"
echo
echo "\`bench/substitution/run.sh\`, 5,000 exchanges per row, every reply checked; a substituted"
echo "frame costs a resolve round trip over the TLS WebSocket to the simulator on loopback."
echo
"$here/substitution/run.sh" "$build" 5000
echo
echo "#### Metrics and audit events on against off"
echo
echo "\`bench/observability/run.sh\`, two daemons side by side, 9 rounds of 10,000 exchanges per row,"
echo "the daemons' order alternating from round to round."
echo
"$here/observability/run.sh" "$build" 10000 9
echo
echo "#### Sessions kept across restarts"
echo
echo "\`bench/session_state/run.sh\`, two daemons side by side, state file off and on, 7 rounds of 5,000"
echo "exchanges per row; then announcements, and the restart gap with and without socket activation."
echo
"$here/session_state/run.sh" "$build" 5000 7 5
echo
echo "#### Request evaluation"
echo
echo "\`bench_evaluation\`, CPU time per call, control client answering at once; the second column"
echo "with the daemon's allocator trim threshold (4 MiB), as the daemon runs."
echo
evaluation() {
  "$build/bench/evaluation/bench_evaluation" --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null |
    jq -r '.benchmarks[] | "\(.name) \(.cpu_time / 1000)"'
}
plain=$(evaluation)
trimmed=$(GLIBC_TUNABLES=glibc.malloc.trim_threshold=4194304 evaluation)
echo "| benchmark | CPU µs | CPU µs, daemon's trim threshold |"
echo "|---|---|---|"
join <(sort <<<"$plain") <(sort <<<"$trimmed") | while read -r name a b; do
  printf '| %s | %.1f | %.1f |\n' "${name#BM_}" "$a" "$b"
done
echo
echo "#### Start-up to \"Listening\""
echo
echo "\`bench/startup/run.sh\`: from exec to the socket accepting a connection, 7 starts each."
echo
"$here/startup/run.sh" "$build" 7
if [[ -z ${SKIP_SQUID:-} ]]; then
  echo
  echo "#### Squid with and without adaptation"
  echo
  echo "\`bench/squid/adaptation_side_by_side.sh\`: nginx origin on loopback; Squid without"
  echo "adaptation, with a do-nothing eCAP module, with ecap_relay and the daemon answering NOPE,"
  echo "and with ecap_relay and the daemon stopped, all running at once. wrk, 16 connections, two"
  echo "loads: small form posts only, and a browsing mix of 9 GETs to 1 form post. GET latency on"
  echo "one connection through ecap_relay, with a login held 3 s by a stub daemon throughout and"
  echo "without. Three rounds of 10 s per measurement, the order rotating each round."
  echo
  squid_out=$("$here/squid/adaptation_side_by_side.sh" "$build" 2>&1) ||
    { echo "adaptation_side_by_side.sh failed:" >&2; tail -20 <<<"$squid_out" >&2; exit 1; }
  echo '```'
  awk '/^summary/ {s = 1} s || /^(round|warning)/' <<<"$squid_out"
  echo '```'
fi
echo
echo "Load average (1, 5, 15 min) at the start: $load_start; at the end: $(load)."
