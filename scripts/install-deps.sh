#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
# Idempotent and non-interactive; safe to run on every invocation.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git mold
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libtomlplusplus-dev libpugixml-dev libfmt-dev libecap3-dev libsystemd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # real peers used by the end-to-end tests and the demo; squid-openssl (in place of
  # Debian's GnuTLS squid, which it replaces) also serves the HTTPS logins it decrypts
  squid-openssl curl openssl python3 util-linux iproute2 procps
  # the packaged systemd units are checked with systemd-analyze, and the daemon is handed
  # its socket by systemd-socket-activate (both in systemd); cpack -G DEB finds the
  # package's library dependencies with dpkg-shlibdeps (dpkg-dev)
  systemd dpkg-dev
  # the browser end-to-end test: headless Chromium driven over DevTools
  chromium python3-websocket
  # the metrics test reads /metrics with Prometheus's text-format parser
  python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The downloaded archives are not needed again, and the builds want the disk.
  "${sudo_cmd[@]}" apt-get clean
fi
