#!/usr/bin/env bash
# Demo of what runs today: builds the daemon, starts it with a generated settings file in a
# private /opt/olvane (mount namespace, nothing on the host changes), and sends login
# frames over the real local socket the way the proxy adapter does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target olvane-icap bench_exchange_client

root=$(mktemp -d)
mkdir -p "$root/etc" "$root/sockets" /opt/olvane
cat >"$root/etc/web-proxy-config.toml" <<'TOML'
[shared]
send_regular_events_to_stdout = true
TOML
cleanup() { [[ -n ${daemon:-} ]] && kill "$daemon" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT INT TERM

echo "== starting olvane-icap -run (log: $root/daemon.log)"
NERIN_LOG_LEVEL=DEBUG unshare -m --propagation private sh -c 'mount --bind "$0" /opt/olvane && exec "$1" -run' \
  "$root" "$build/tools/olvane-icap/olvane-icap" 2>"$root/daemon.log" &
daemon=$!
for _ in $(seq 200); do [[ -S $root/sockets/socket ]] && break; sleep 0.05; done
sleep 0.2
echo "== socket: $(stat -c '%A %n' "$root/sockets/socket")"

echo "== 1000 login frames over the socket"
"$build/bench/local_socket/bench_exchange_client" "$root/sockets/socket" 1000 1
echo "== daemon log (last lines)"
tail -n 8 "$root/daemon.log"
