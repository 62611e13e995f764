#!/usr/bin/env bash
# Soak run, on demand (not part of CI): the daemon connected to the platform simulator
# serves a long mix of local exchanges, one login frame substituted in every ten by
# default, from 8 concurrent clients, while its RSS is sampled every second from
# /proc/<pid>/status. Fails loudly if any exchange failed, the daemon died, or RSS grew by
# more than the bound between the end of the warm-up and the end of the run.
#
#   bench/soak/run.sh [build-dir] [exchanges] [clients] [one-in-N substituted]   (needs root)
#   RSS_GROWTH_LIMIT_KIB=1024 WARMUP=50000 bench/soak/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
total=${2:-1000000}
clients=${3:-8}
every=${4:-10}
warmup=${WARMUP:-50000}
limit_kib=${RSS_GROWTH_LIMIT_KIB:-1024}
# shellcheck source=../../scripts/lib/olvane.sh
source "$here/../../scripts/lib/olvane.sh"
in_private_namespace "$@"

start_connected_stack soak daemon.log
write_frames "$work"

client="$build/bench/local_socket/bench_exchange_client"
sock=/opt/olvane/sockets/socket
mix=("$work/other.frame:$work/other.reply:$((every - 1))" "$work/login.frame:$work/login.reply:1")

"$client" "$sock" "$warmup" "$clients" "${mix[@]}" >"$work/warmup.json" ||
  { echo "SOAK FAILED: the warm-up had failures: $(cat "$work/warmup.json")" >&2; exit 1; }
warm_kib=$(rss_kib "$daemon_pid")

# One RSS sample a second while the run lasts.
( while kill -0 "$daemon_pid" 2>/dev/null; do echo "$(rss_kib "$daemon_pid")"; sleep 1; done ) >"$work/rss" &
sampler_pid=$!
track "$sampler_pid"
started=$(date +%s)
status=0
"$client" "$sock" "$total" "$clients" "${mix[@]}" >"$work/run.json" 2>"$work/run.err" || status=$?
seconds=$(($(date +%s) - started))
alive=1; kill -0 "$daemon_pid" 2>/dev/null || alive=0
end_kib=$( ((alive)) && rss_kib "$daemon_pid" || echo 0)
kill "$sampler_pid" 2>/dev/null || true
max_kib=$(sort -n "$work/rss" | tail -1)
run=$(cat "$work/run.json")

echo "Soak: $total exchanges (after a $warmup-exchange warm-up), $clients clients, 1 in $every substituted"
echo "duration: ${seconds}s, $(field rate "$run") exchanges/s, p50 $(field p50_us "$run") µs, p99 $(field p99_us "$run") µs"
echo "failures: $(field failures "$run") (no reply $(field io_errors "$run"), NOPE instead of the password $(field nope_instead "$run"), other wrong replies $(field wrong_reply "$run"))"
jq -r '.frames[] | "  \(.frame | split("/") | last): \(.exchanges) exchanges, \(.failures) failed, p50 \(.p50_us) µs, p99 \(.p99_us) µs"' <<<"$run"
echo "RSS KiB: after warm-up $warm_kib, at the end $end_kib, maximum $max_kib ($(wc -l <"$work/rss") samples)"
echo "RSS KiB over the run (every tenth sample): $(awk 'NR % 10 == 1' "$work/rss" | tr '\n' ' ')"

verdict=()
((alive)) || verdict+=("the daemon died")
((status == 0)) || verdict+=("exchanges failed: $(head -5 "$work/run.err" | tr '\n' ';')")
((alive && end_kib - warm_kib <= limit_kib)) || verdict+=("RSS grew by $((end_kib - warm_kib)) KiB (limit $limit_kib)")
if ((${#verdict[@]})); then
  printf 'SOAK FAILED: %s\n' "${verdict[@]}" >&2
  exit 1
fi
echo "SOAK PASSED: no failed exchange, RSS growth $((end_kib - warm_kib)) KiB (limit $limit_kib)"
