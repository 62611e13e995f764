#!/usr/bin/env bash
# Local socket benchmark: the daemon (no session announced, so every reply must be NOPE)
# against a do-nothing NOPE server, sequential and with 4 concurrent clients,
# plus the daemon's idle RSS. Prints a Markdown table.
#
#   bench/local_socket/run.sh [build-dir] [exchanges]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
n=${2:-20000}

# shellcheck source=../../scripts/lib/olvane.sh
source "$top/scripts/lib/olvane.sh"

work=$(mktemp -d)
mkdir -p /opt/olvane
write_unreachable_settings "$work" $'send_regular_events_to_stdout = false\n'
trap stop_all EXIT

set_private_mount "$work"
NERIN_LOG_LEVEL=ERROR "${private_mount[@]}" "$build/tools/olvane-icap/olvane-icap" -run 2>"$work/daemon.log" &
daemon_pid=$!
track "$daemon_pid"
"$build/bench/local_socket/bench_nope_server" "$work/floor.sock" &
track $!
wait_socket "$work/sockets/socket"
wait_socket "$work/floor.sock"

sleep 0.5
idle_rss=$(rss_kib "$daemon_pid")

# A login-sized form post of a session nobody announced: both servers must answer NOPE.
"$build/bench/local_socket/bench_frame_writer" https://portal.example.test/login application/x-www-form-urlencoded \
  "Mozilla/5.0 (X11; Linux x86_64) Session=3f2a9c" "username=alice&password=Xq7PlaceholderKey" >"$work/login.frame"
printf NOPE >"$work/nope.reply"
mix="$work/login.frame:$work/nope.reply"
client="$build/bench/local_socket/bench_exchange_client"
echo "| clients | server | exchanges/s | p50 µs | p99 µs | ratio to floor |"
echo "|---|---|---|---|---|---|"
for c in 1 4; do
  "$client" "$work/floor.sock" 2000 "$c" "$mix" >/dev/null   # warm-up
  "$client" "$work/sockets/socket" 2000 "$c" "$mix" >/dev/null
  floor=$("$client" "$work/floor.sock" "$n" "$c" "$mix")
  daemon=$("$client" "$work/sockets/socket" "$n" "$c" "$mix")
  fr=$(field rate "$floor"); dr=$(field rate "$daemon")
  echo "| $c | floor (NOPE server) | $fr | $(field p50_us "$floor") | $(field p99_us "$floor") | 1.00 |"
  echo "| $c | olvane-icap | $dr | $(field p50_us "$daemon") | $(field p99_us "$daemon") | $(awk -v a="$dr" -v b="$fr" 'BEGIN {printf "%.2f", a/b}') |"
done
echo
echo "Daemon idle RSS: $((idle_rss / 1024)) MiB ($idle_rss KiB)"
