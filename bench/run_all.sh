#!/usr/bin/env bash
# Regenerates the README's performance figures in one run and prints them as Markdown:
# local exchanges against the do-nothing floor, the evaluation's CPU cost, the
# substitution path against the simulator, start-up time, Squid with and without
# adaptation. Takes about five minutes; needs root (private mount namespaces).
#
#   bench/run_all.sh [build-dir]          (default: build)
#   SKIP_SQUID=1 bench/run_all.sh         (everything but the Squid comparison)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

ninja -C "$build" -j2 olvane-icap olvane-sim ecap_relay bench_exchange_client bench_nope_server \
  bench_frame_writer bench_time_to_listen bench_evaluation >/dev/null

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
  echo "\`bench/squid/relay_throughput.sh\`: wrk, 16 connections, small form posts, nginx origin on"
  echo "loopback, daemon answering NOPE; three rounds of 10 s each, alternating; then one round"
  echo "with the daemon stopped, which leaves Squid's own eCAP path without the exchange."
  echo
  squid_out=$("$here/squid/relay_throughput.sh" "$build" 2>&1) ||
    { echo "relay_throughput.sh failed:" >&2; tail -20 <<<"$squid_out" >&2; exit 1; }
  echo '```'
  grep -E '^(round|with|without|ratio|ecap_relay|warning)' <<<"$squid_out"
  echo '```'
fi
echo
echo "Load average (1, 5, 15 min) at the start: $load_start; at the end: $(load)."
