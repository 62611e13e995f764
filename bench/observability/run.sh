#!/usr/bin/env bash
# What metrics and audit events cost the exchanges: two daemons side by side, one with
# metrics_listen_address set and audit events on (CEF over UDP to a loopback listener that
# reads them all), one with neither; rounds alternate which of the two goes first, since
# the machine is noisy. Two paths, as bench/local_socket and bench/substitution run them:
#   - the NOPE path, no session announced and the platform unreachable;
#   - the substitution path, each daemon connected to a simulator of its own with the
#     benchmark's session announced, every reply checked.
# Prints a Markdown table of the median round per row, the CPU each daemon spent per
# exchange over all rounds (from /proc: on a busy machine the steadier figure), and the
# ratios of the two daemons' rates and CPU.
#
#   bench/observability/run.sh [build-dir] [exchanges per round] [rounds]   (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
n=${2:-10000}
rounds=${3:-7}

# shellcheck source=../../scripts/lib/olvane.sh
source "$top/scripts/lib/olvane.sh"

work=$(mktemp -d /tmp/olvane-observability-XXXXXX)
trap stop_all EXIT

# A syslog server on loopback that reads every datagram and throws it away.
/usr/bin/python3 -u -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    s.recv(65536)
' >"$work/syslog.port" &
track $!
for _ in $(seq 100); do [[ -s $work/syslog.port ]] && break; sleep 0.05; done
syslog_port=$(cat "$work/syslog.port")
metrics_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# observe ROOT: metrics and audit events on in the settings there (top-level keys go
# before [shared], the audit keys into it).
observe() {
  local file=$1/etc/web-proxy-config.toml
  sed -i "s/^\[shared\]\$/metrics_listen_address = \"127.0.0.1:$metrics_port\"\n\n[shared]/" "$file"
  printf 'send_audit_events_to_syslog = true\naudit_event_format = "cef"\nsyslog_protocol = "udp"\nsyslog_address = "127.0.0.1:%s"\n' \
    "$syslog_port" >>"$file"
}

declare -A pid_of=() socket_of=()
declare -A label_of=([plain]="without metrics and audit" [observed]="metrics and audit events on")
write_frames "$work"

echo "| path | clients | daemon | exchanges/s | p50 µs | p99 µs | CPU µs per exchange | rate ratio | CPU ratio |"
echo "|---|---|---|---|---|---|---|---|---|"

# The NOPE path: a login of a session nobody announced.
for s in plain observed; do
  write_unreachable_settings "$work/$s-nope" $'send_regular_events_to_stdout = false\n'
  [[ $s == observed ]] && observe "$work/$s-nope"
  launch_daemon "$s" "$work/$s-nope"
done
compare_daemons plain observed "$work/login.frame:$work/other.reply" 1000 "NOPE (no session)"
for s in plain observed; do kill -TERM "${pid_of[$s]}"; wait "${pid_of[$s]}" 2>/dev/null || true; untrack "${pid_of[$s]}"; done

# The substitution path: each daemon with a simulator of its own.
for s in plain observed; do
  start_platform "$work/$s-sim"
  write_platform_settings "$work/$s-root"
  [[ $s == observed ]] && observe "$work/$s-root"
  launch_daemon "$s" "$work/$s-root"
  announce_session
done
compare_daemons plain observed "$work/login.frame:$work/login.reply" 1000 substituted

page=$(curl -sf "http://127.0.0.1:$metrics_port/metrics")
echo
echo "Counted by the observed daemon on its substitution run: $(grep -E '^olvane_exchanges_total\{outcome="substituted"\}' <<<"$page" | awk '{print $2}') substitutions," \
  "$(grep -E '^olvane_audit_events_dropped_total' <<<"$page" | awk '{print $2}') audit events dropped."
