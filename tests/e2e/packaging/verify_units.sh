#!/usr/bin/env bash
# The shipped systemd units as systemd itself reads them: every directive known and valid
# for this systemd, every path the unit names present. The units name the packaged
# daemon, so the copy checked here points at the one just built.
#
#   verify_units.sh <packaging/systemd> <olvane-icap binary>
# The units' Documentation= names the manual page olvane-icap(8), which systemd-analyze opens
# with man: it finds the one in packaging/man.
set -euo pipefail
units=$1 daemon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in olvane-icap.service olvane-icap-register.service olvane-icap.socket; do
  sed "s#/usr/sbin/olvane-icap#$daemon#g" "$units/$unit" >"$work/$unit"
done
mkdir -p "$work/man/man8"
ln -s "$(realpath "$units/../man/olvane-icap.8")" "$work/man/man8/olvane-icap.8"
# verify exits 0 even for some warnings it prints; any output is a finding.
findings=$(MANPATH=$work/man systemd-analyze verify "$work"/*.service "$work"/*.socket 2>&1) || { echo "$findings"; exit 1; }
[[ -z $findings ]] || { echo "$findings"; exit 1; }
grep -qx 'Type=notify' "$work/olvane-icap.service"
grep -qx 'ListenStream=/opt/olvane/sockets/socket' "$work/olvane-icap.socket"
echo "units verify"
