#!/usr/bin/env bash
# The host tier: the Debian package's whole life on a machine booted under its own systemd.
# A Debian tree of this machine's release, made with debootstrap and cached, boots with
# systemd-nspawn from a throwaway overlay; tests/e2e/host/lifecycle.py then installs Squid's
# OpenSSL build and the package in it, enrols the daemon as docs/operations.md says, and
# drives it through upgrade, reinstall, kill, watchdog, reboot, remove and purge while
# logins flow.
#
#   scripts/host.sh [--release CODENAME] --prepare
#                                      makes the tree, or checks a cached one
#   scripts/host.sh [--release CODENAME] --test DEB OLDDEB BUILD_DIR
#                                      the steps, with the package DEB, the older package
#                                      OLDDEB it upgrades from, and BUILD_DIR's olvane-sim
#                                      and frame writer (programs of this machine: they run
#                                      outside the tree)
#
# The tree is of the release this machine runs, or of CODENAME (bookworm or trixie): the
# Debian 13 tier boots a trixie tree from a Debian 12 machine, with packages built in its
# chroot. One tree per release is kept in HOST_TREES/host-<codename> (HOST_TREES:
# /var/cache/olvane unless set) and made anew when it is missing, lacks its marker or does
# not start a shell. It is never booted itself: every boot runs on an overlay with a scratch
# upper directory, which keeps the state across the reboot step and is thrown away at the
# end.
#
# Environment: HOST_TREES, HOST_MIRROR (default: debootstrap's own).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/debian.sh
. scripts/lib/debian.sh
src=$PWD
codename=""
if [[ ${1:-} == --release ]]; then
  codename=${2:-}
  shift 2 || true
  [[ $codename == bookworm || $codename == trixie ]] ||
    { echo "$0: --release takes bookworm or trixie" >&2; exit 2; }
fi
[[ -n $codename ]] || codename=$(debian_codename)
tree=${HOST_TREES:-/var/cache/olvane}/host-$codename

if [[ $(id -u) -ne 0 ]]; then
  echo "$0: needs root (debootstrap, overlay mounts, systemd-nspawn)" >&2
  exit 1
fi

# What the tree holds beyond debootstrap's systemd: the proxy the package serves, and what
# the steps drive it with. The package's own dependencies are added to the cached tree when
# a test first meets them (add_dependencies), so that a run downloads nothing twice.
tree_packages=(squid-openssl curl ca-certificates openssl iproute2 procps)

tree_usable() {
  [[ -e $tree/.olvane-host-tree && -x $tree/lib/systemd/systemd ]] && chroot "$tree" /bin/true 2>/dev/null
}

in_tree_chroot() {
  chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Package installs in the plain chroot start no services (policy-rc.d, removed before the
# tree is ever booted) and mount only what apt needs, in this script's mount namespace.
with_chroot_mounts() {
  unshare --mount --propagation private bash -c '
    tree=$1; shift
    mount -t proc proc "$tree/proc"
    mount --rbind /dev "$tree/dev"
    printf "#!/bin/sh\nexit 101\n" >"$tree/usr/sbin/policy-rc.d"
    chmod 755 "$tree/usr/sbin/policy-rc.d"
    status=0
    "$@" || status=$?
    rm -f "$tree/usr/sbin/policy-rc.d"
    exit "$status"' with-mounts "$tree" "$@"
}

make_tree() {
  local fresh=$tree.new
  echo "== making the $codename host tree in $tree"
  if findmnt -rn -o TARGET | grep -qF "$tree"; then
    echo "$tree has mounts inside: not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$fresh" "$tree"
  mkdir -p "$(dirname "$tree")"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$codename" "$fresh" \
    ${HOST_MIRROR:+"$HOST_MIRROR"} >/dev/null; then
    tail -n 30 "$fresh/debootstrap/debootstrap.log" >&2 || true
    return 1
  fi
  cp /etc/resolv.conf "$fresh/etc/resolv.conf" 2>/dev/null || true
  echo olvane-host >"$fresh/etc/hostname"
  # No root password prompt, no getty: the steps run commands through nsenter.
  rm -f "$fresh/etc/systemd/system/getty.target.wants/"* 2>/dev/null || true
  local saved=$tree
  tree=$fresh
  with_chroot_mounts in_tree_chroot_install "${tree_packages[@]}" || { tree=$saved; return 1; }
  tree=$saved
  touch "$fresh/.olvane-host-tree"
  mv "$fresh" "$tree"
}

in_tree_chroot_install() {
  in_tree_chroot apt-get install -y -qq --no-install-recommends "$@" >/dev/null
  in_tree_chroot apt-get clean
}
export -f in_tree_chroot in_tree_chroot_install
export tree

prepare() {
  if tree_usable; then
    echo "== the $codename host tree in $tree is usable"
  else
    make_tree
  fi
}

# The package's Depends, installed into the cached tree once (apt satisfy downloads only
# what is missing): a run then installs the package without the network.
add_dependencies() {
  local depends
  depends=$(dpkg-deb -f "$1" Depends)
  cp /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
  with_chroot_mounts bash -c 'in_tree_chroot apt-get satisfy -y -qq --no-install-recommends "$1" >/dev/null &&
    in_tree_chroot apt-get clean' satisfy "$depends"
}

case ${1:-} in
  --prepare) prepare ;;
  --test)
    [[ $# -eq 4 ]] || { echo "usage: $0 [--release CODENAME] --test DEB OLDDEB BUILD_DIR" >&2; exit 2; }
    tree_usable || { echo "no usable host tree in $tree: run $0 --release $codename --prepare" >&2; exit 1; }
    add_dependencies "$2"
    # The overlay's mount ends with this namespace, however the steps end.
    exec unshare --mount --propagation private python3 "$src/tests/e2e/host/lifecycle.py" \
      "$tree" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")"
    ;;
  *) echo "usage: $0 [--release CODENAME] --prepare | --test DEB OLDDEB BUILD_DIR" >&2; exit 2 ;;
esac
