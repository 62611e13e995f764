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

root=$(mktemp -d)
mkdir -p "$root/etc" "$root/sockets" /opt/olvane
# One service enabled whose platform is unreachable: the socket needs no platform.
printf 'olvane_rdp_proxy_enabled = true\nolvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:9/rdp-proxy"\n[shared]\nsend_regular_events_to_stdout = false\n' > "$root/etc/web-proxy-config.toml"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT

# unshare and sh both exec, so $! is the daemon itself.
NERIN_LOG_LEVEL=ERROR unshare -m --propagation private sh -c 'mount --bind "$0" /opt/olvane && exec "$1" -run' \
  "$root" "$build/tools/olvane-icap/olvane-icap" 2>"$root/daemon.log" &
daemon_pid=$!
pids+=($!)
"$build/bench/local_socket/bench_nope_server" "$root/floor.sock" &
pids+=($!)
for _ in $(seq 100); do [[ -S $root/sockets/socket && -S $root/floor.sock ]] && break; sleep 0.05; done

sleep 0.5
idle_rss=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")

# A login-sized form post of a session nobody announced: both servers must answer NOPE.
"$build/bench/local_socket/bench_frame_writer" https://portal.example.test/login application/x-www-form-urlencoded \
  "Mozilla/5.0 (X11; Linux x86_64) Session=3f2a9c" "username=alice&password=Xq7PlaceholderKey" >"$root/login.frame"
printf NOPE >"$root/nope.reply"
mix="$root/login.frame:$root/nope.reply"
client="$build/bench/local_socket/bench_exchange_client"
field() { sed -E "s/^[^}]*\"$1\": ([0-9.]+).*/\1/" <<<"$2"; }
echo "| clients | server | exchanges/s | p50 µs | p99 µs | ratio to floor |"
echo "|---|---|---|---|---|---|"
for c in 1 4; do
  "$client" "$root/floor.sock" 2000 "$c" "$mix" >/dev/null   # warm-up
  "$client" "$root/sockets/socket" 2000 "$c" "$mix" >/dev/null
  floor=$("$client" "$root/floor.sock" "$n" "$c" "$mix")
  daemon=$("$client" "$root/sockets/socket" "$n" "$c" "$mix")
  fr=$(field rate "$floor"); dr=$(field rate "$daemon")
  echo "| $c | floor (NOPE server) | $fr | $(field p50_us "$floor") | $(field p99_us "$floor") | 1.00 |"
  echo "| $c | olvane-icap | $dr | $(field p50_us "$daemon") | $(field p99_us "$daemon") | $(awk -v a="$dr" -v b="$fr" 'BEGIN {printf "%.2f", a/b}') |"
done
echo
echo "Daemon idle RSS: $((idle_rss / 1024)) MiB ($idle_rss KiB)"
