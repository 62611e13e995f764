#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, packages and demonstrates with,
# under the names of the Debian release it runs on (12 "bookworm" or 13 "trixie").
# Idempotent and non-interactive; safe to run on every invocation.
#
#   scripts/install-deps.sh [--core]
# --core installs only what builds the project, runs its unit and Squid end-to-end tests and
# builds and checks its package: what the Debian 13 tier's chroot needs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/debian.sh
. scripts/lib/debian.sh

profile=all
case ${1:-} in
  --core) profile=core ;;
  "") ;;
  *) echo "usage: $0 [--core]" >&2; exit 2 ;;
esac

release_versions || exit 1
boost=$boost_version clang=$clang_version
hardening_check=$hardening_check_package

packages=(
  # build
  cmake ninja-build g++ pkg-config git mold
  # dpkg-buildpackage checks for it
  build-essential
  # libraries
  "libboost$boost-dev" "libboost-url$boost-dev" "libboost-json$boost-dev"
  libssl-dev libtomlplusplus-dev libpugixml-dev libfmt-dev libecap3-dev libsystemd-dev
  # tests
  libgtest-dev libgmock-dev
  # real peers used by the end-to-end tests and the demo; squid-openssl (in place of
  # Debian's GnuTLS squid, which it replaces) also serves the HTTPS logins it decrypts
  squid-openssl curl openssl python3 util-linux iproute2 procps
  # the shell library (scripts/lib/olvane.sh) writes JSON with jq
  jq
  # the packaged systemd units are checked with systemd-analyze (which opens their manual
  # page with man), and the daemon is handed its socket by systemd-socket-activate (both
  # in systemd); the package is built with dpkg-buildpackage and debhelper and checked
  # with lintian
  systemd man-db dpkg-dev debhelper fakeroot lintian
)
if [[ $profile == all ]]; then
  packages+=(
    # benchmarks; the fuzz tier's clang and its libFuzzer runtime
    libbenchmark-dev "clang-$clang" "libclang-rt-$clang-dev"
    # the Debian 13 tier builds its chroot from Debian's archive, and the host tier its
    # Debian tree, which it boots under its own systemd with systemd-nspawn
    debootstrap systemd-container
    # the host tier checks the shipped package's binaries with hardening-check
    "$hardening_check"
    # the browser end-to-end test: headless Chromium driven over DevTools
    chromium python3-websocket
    # the metrics test reads /metrics with Prometheus's text-format parser
    python3-prometheus-client
    # the memory integration test takes a core of the running daemon with gcore
    gdb
  )
fi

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
