#!/usr/bin/env bash
# Demo of Olvane Web Proxy as an operator meets it, on loopback only:
#   - installs the Debian packages and builds olvane-icap, olvane-sim and ecap_relay.so;
#   - starts the platform simulator, registers the daemon (olvane-icap -register), runs it
#     (olvane-icap -run), starts Squid with the module and a small origin web site; the
#     daemon and Squid see a private /opt/olvane, the host's stays untouched;
#   - announces a container session, logs in through Squid with the placeholder (curl)
#     and shows that the origin received the real password, over HTTP and over HTTPS: the
#     origin has a certificate from a test CA made at start, Squid trusts that CA and
#     decrypts the connection with an interception CA made at start, which curl trusts;
#   - stops everything at the end or on Ctrl-C; logs stay in <build>/olvane-demo/logs.
# Usage: scripts/demo.sh [--keep]   (--keep: leave the stack running until Ctrl-C)
# Needs root (mount namespaces, the proxy group's socket directory). BUILD_DIR picks the
# build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,14s/^# \{0,1\}//p' "$0"; }

keep=()
for arg in "$@"; do
  case $arg in
    --keep) keep=(--keep) ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "run the demo as root: it uses a private mount namespace for /opt/olvane" >&2
  exit 1
fi

scripts/install-deps.sh
build=${BUILD_DIR:-build}
echo "== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target olvane-icap olvane-sim ecap_relay

# The scenario owns every process it starts and stops them on exit, Ctrl-C or SIGTERM.
exec /usr/bin/python3 tests/e2e/stack/scenario.py --build-dir "$build" \
  --work-dir "$build/olvane-demo" "${keep[@]}"
