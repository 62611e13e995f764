#!/usr/bin/env bash
# Substitution path: the daemon connected to the platform simulator with one session
# announced. Login frames are substituted, each costing a resolve round trip over the TLS
# WebSocket; frames of the same session without a placeholder take the NOPE path. Every
# reply is checked against the expected body. Prints a Markdown table; exit status 1 if
# any exchange failed.
#
#   bench/substitution/run.sh [build-dir] [exchanges per row]      (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
n=${2:-10000}
# shellcheck source=../../scripts/lib/olvane.sh
source "$here/../../scripts/lib/olvane.sh"
in_private_namespace "$@"

start_connected_stack subst daemon.log
write_frames "$work"

client="$build/bench/local_socket/bench_exchange_client"
sock=/opt/olvane/sockets/socket
failed=0
row() {  # clients label mix-entry
  local out
  out=$("$client" "$sock" "$n" "$1" "$3") || failed=1
  echo "| $1 | $2 | $(field rate "$out") | $(field p50_us "$out") | $(field p99_us "$out") | $(field failures "$out") |"
}

# Warm-up: the first resolves set up the connection's buffers and the session's lookups.
"$client" "$sock" 500 4 "$work/login.frame:$work/login.reply" >/dev/null
echo "| clients | frames | exchanges/s | p50 µs | p99 µs | failures |"
echo "|---|---|---|---|---|---|"
for c in 1 4 8; do
  row "$c" "NOPE path (same session, no placeholder)" "$work/other.frame:$work/other.reply"
  row "$c" "substituted (resolve round trip)" "$work/login.frame:$work/login.reply"
done
echo
echo "Daemon RSS after these runs, connected to the platform: $(( $(rss_kib "$daemon_pid") / 1024 )) MiB."
exit "$failed"
