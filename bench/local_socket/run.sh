#!/usr/bin/env bash
# Local socket benchmark: the daemon (no session announced, so every reply must be NOPE)
# against the floor, a one-thread blocking accept/read/write/close loop, with 1 and 4
# concurrent clients; an Asio NOPE server on the daemon's runtime is a third row, for what
# the runtime alone costs. Rounds alternate the servers' order, since the machine is
# noisy; the table shows the median round's rate and latencies and the CPU each server
# spent per exchange over all rounds (from /proc), plus the daemon's idle RSS.
#
#   bench/local_socket/run.sh [build-dir] [exchanges per round] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
n=${2:-20000}
rounds=${3:-5}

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
"$build/bench/local_socket/bench_blocking_floor" "$work/floor.sock" &
floor_pid=$!
track "$floor_pid"
"$build/bench/local_socket/bench_nope_server" "$work/asio.sock" &
asio_pid=$!
track "$asio_pid"
wait_socket "$work/sockets/socket"
wait_socket "$work/floor.sock"
wait_socket "$work/asio.sock"

sleep 0.5
idle_rss=$(rss_kib "$daemon_pid")

# A login-sized form post of a session nobody announced: every server must answer NOPE.
"$build/bench/local_socket/bench_frame_writer" https://portal.example.test/login application/x-www-form-urlencoded \
  "Mozilla/5.0 (X11; Linux x86_64) Session=3f2a9c" "username=alice&password=Xq7PlaceholderKey" >"$work/login.frame"
printf NOPE >"$work/nope.reply"
mix="$work/login.frame:$work/nope.reply"
client="$build/bench/local_socket/bench_exchange_client"

declare -A socket_of=([floor]="$work/floor.sock" [asio]="$work/asio.sock" [daemon]="$work/sockets/socket")
declare -A pid_of=([floor]=$floor_pid [asio]=$asio_pid [daemon]=$daemon_pid)
declare -A label_of=([floor]="floor (blocking, 1 thread)" [asio]="Asio NOPE server (daemon's runtime)"
  [daemon]=olvane-icap)

echo "| clients | server | exchanges/s | p50 µs | p99 µs | CPU µs per exchange | rate ratio to floor | CPU ratio to floor |"
echo "|---|---|---|---|---|---|---|---|"
for c in 1 4; do
  declare -A rates=() p50s=() p99s=() ticks=()
  for s in floor asio daemon; do "$client" "${socket_of[$s]}" 2000 "$c" "$mix" >/dev/null; done   # warm-up
  for ((r = 0; r < rounds; r++)); do
    order=(floor asio daemon)
    ((r % 2)) && order=(daemon asio floor)
    for s in "${order[@]}"; do measured_run "$s" "$c" "$mix" "$n"; done
  done
  for s in floor asio daemon; do
    summarize "$s" $((n * rounds))
    [[ $s == floor ]] && { floor_rate=$rate; floor_cpu=$cpu; }
    echo "| $c | ${label_of[$s]} | $rate | $p50 | $p99 | $cpu |" \
      "$(awk -v a="$rate" -v b="$floor_rate" 'BEGIN {printf "%.2f", a / b}') |" \
      "$(awk -v a="$cpu" -v b="$floor_cpu" 'BEGIN {printf (b > 0 ? "%.2f" : "n/a"), (b > 0 ? a / b : 0)}') |"
  done
  unset rates p50s p99s ticks
done
echo
echo "Daemon idle RSS: $((idle_rss / 1024)) MiB ($idle_rss KiB)"
