#!/usr/bin/env bash
# Start-up time of the daemon to "Listening": from exec to the local socket accepting a
# connection, median of several starts, with the platform simulator as the platform.
#   - restart with a stored certificate: the certificate is checked against the CA list
#     and CRL fetched over HTTPS before the socket opens;
#   - first start: no certificate yet, so a key and a certificate request are generated
#     before the socket opens.
# Prints a Markdown table.
#
#   bench/startup/run.sh [build-dir] [starts]      (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
starts=${2:-7}
# shellcheck source=../../scripts/lib/olvane.sh
source "$here/../../scripts/lib/olvane.sh"
in_private_namespace "$@"

# Enrol once: the announcement succeeds only after the certificate was issued.
start_connected_stack startup enrol.log
kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; untrack "$daemon_pid"; daemon_pid=

timer="$build/bench/startup/bench_time_to_listen"
sock=/opt/olvane/sockets/socket
daemon="$build/tools/olvane-icap/olvane-icap"
export NERIN_LOG_LEVEL=WARNING

stored=$("$timer" "$sock" "$starts" "$daemon" -run 2>"$work/stored.log")

# Each first start needs the certificate gone, so one timed start at a time.
first=()
for _ in $(seq "$starts"); do
  rm -f "$work/root/etc/icap.crt" "$work/root/etc/icap.key"
  first+=("$(field median_ms "$("$timer" "$sock" 1 "$daemon" -run 2>>"$work/first.log")")")
done
sorted=($(printf '%s\n' "${first[@]}" | sort -n))

echo "| start | median ms | min ms | max ms |"
echo "|---|---|---|---|"
echo "| restart, stored certificate checked over HTTPS | $(field median_ms "$stored") | $(field min_ms "$stored") | $(field max_ms "$stored") |"
echo "| first start, new key and certificate request | ${sorted[$((starts / 2))]} | ${sorted[0]} | ${sorted[-1]} |"
