#!/usr/bin/env bash
# The shipped systemd units as systemd itself reads them: every directive known and valid
# for this systemd, every path the unit names present. The units name the packaged
# daemon, so the copy checked here points at the one just built.
#
#   verify_units.sh <packaging/systemd> <olvane-icap binary>
set -euo pipefail
units=$1 daemon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in olvane-icap.service olvane-icap-register.service olvane-icap.socket; do
  sed "s#/usr/sbin/olvane-icap#$daemon#g" "$units/$unit" >"$work/$unit"
done
# verify exits 0 even for some warnings it prints; any output is a finding.
findings=$(systemd-analyze verify "$work"/*.service "$work"/*.socket 2>&1) || { echo "$findings"; exit 1; }
[[ -z $findings ]] || { echo "$findings"; exit 1; }
grep -qx 'Type=notify' "$work/olvane-icap.service"
grep -qx 'ListenStream=/opt/olvane/sockets/socket' "$work/olvane-icap.socket"
echo "units verify"
