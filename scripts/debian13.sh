#!/usr/bin/env bash
# The Debian 13 ("trixie") tier: builds the project inside a Debian 13 chroot made with
# debootstrap from Debian's archive and runs there its unit tests and the Squid end-to-end
# tests (against Debian 13's Squid 6), then builds and checks the Debian 13 package; and
# runs the package's whole life on a Debian 13 tree booted under its own systemd.
#
#   scripts/debian13.sh --prepare   makes the chroot, or brings a cached one up to date
#   scripts/debian13.sh --build     builds the tier's test programs inside it, then
#                                   --packages
#   scripts/debian13.sh --packages  packs the build's two programs as the two packages the
#                                   host steps take
#   scripts/debian13.sh --test      runs the tier's tests inside it
#   scripts/debian13.sh --host BUILD_DIR
#                                   the host tier's steps (scripts/host.sh) on a Debian 13
#                                   tree, with the packages of --build and the simulator
#                                   of BUILD_DIR, a build of this machine's (the tree's
#                                   peers run out here); the tree must have been made:
#                                   scripts/host.sh --release trixie --prepare
#   scripts/debian13.sh             the first three
#
# The chroot is kept between runs under DEBIAN13_ROOT (default /var/cache/olvane/debian13):
# it is made anew when it is missing or does not start a shell, and otherwise only has the
# packages install-deps.sh names added. Making it is bound by the network and the disk, not
# the CPU, so the test command starts it first, beside the release build.
#
# Inside the chroot the worktree appears at its own path, and the build goes to
# DEBIAN13_BUILD_DIR (default build-debian13) in it. Everything runs as root in a mount
# namespace of its own: the mounts the chroot needs (/proc, /dev, a writable /dev/shm, which
# Squid 6 needs for its shared memory, and the worktree) end with the last process in it,
# however the script ends.
#
# Environment: DEBIAN13_ROOT, DEBIAN13_BUILD_DIR, DEBIAN13_MIRROR (default: debootstrap's own).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
chroot_root=${DEBIAN13_ROOT:-/var/cache/olvane/debian13}
build=${DEBIAN13_BUILD_DIR:-build-debian13}
phases=("$@")
[[ ${#phases[@]} -gt 0 ]] || phases=(--prepare --build --test)
# The packages for the host steps: the tier's build packed by the quick route, once as the
# package and once a Debian revision lower.
packages=$build/host-packages

if [[ $(id -u) -ne 0 ]]; then
  echo "$0: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

# The tier's tests: every unit test, the end-to-end tests that drive the adapter inside a
# real Squid, and the package check. The other tiers (integration, the whole stack, the
# browser, the sanitizers and fuzzing) run on Debian 12 only.
test_programs_pattern='^tests/(unit/|e2e/squid/)'
# The Squid end-to-end tests, and the package check on the Debian 13 package.
e2e_tests='^(SquidRelay|debian_package_installs_and_removes_cleanly$)'

# Runs "$@" inside the chroot, in a mount namespace of this script's own.
in_chroot() {
  chroot "$chroot_root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

mount_chroot() {
  # Its own mount point, so that the tests' private mount namespaces inside (unshare
  # --propagation private) find a root whose propagation they can change.
  mount --bind "$chroot_root" "$chroot_root"
  mount -t proc proc "$chroot_root/proc"
  mount --rbind /dev "$chroot_root/dev"
  mount --make-rslave "$chroot_root/dev"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$chroot_root/dev/shm"
  mkdir -p "$chroot_root$src"
  mount --bind "$src" "$chroot_root$src"
}

# The namespace's mounts would end with it anyway; this keeps them from outliving the
# script in a process it left behind.
unmount_chroot() {
  local target
  findmnt -rn -o TARGET | grep -E "^$chroot_root(/|\$)" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
}

# A chroot that starts a shell and has the release's marker is usable.
chroot_usable() {
  [[ -e $chroot_root/.olvane-chroot ]] && chroot "$chroot_root" /bin/true 2>/dev/null
}

make_chroot() {
  local fresh=$chroot_root.new
  echo "== making the Debian 13 chroot in $chroot_root"
  # The worktree is bind-mounted inside: never remove a tree with anything mounted in it.
  if findmnt -rn -o TARGET | grep -qF "$chroot_root"; then
    echo "$chroot_root has mounts inside: not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$fresh" "$chroot_root"
  mkdir -p "$(dirname "$chroot_root")"
  if ! debootstrap --variant=minbase trixie "$fresh" ${DEBIAN13_MIRROR:+"$DEBIAN13_MIRROR"} >/dev/null; then
    tail -n 30 "$fresh/debootstrap/debootstrap.log" >&2 || true
    return 1
  fi
  # Packages install without starting their services (Squid's, systemd's) and without
  # waiting for each file to reach the disk (a chroot that breaks is made anew).
  printf '#!/bin/sh\nexit 101\n' >"$fresh/usr/sbin/policy-rc.d"
  chmod 755 "$fresh/usr/sbin/policy-rc.d"
  echo force-unsafe-io >"$fresh/etc/dpkg/dpkg.cfg.d/olvane-unsafe-io"
  touch "$fresh/.olvane-chroot"
  mv "$fresh" "$chroot_root"
}

install_packages() {
  cp /etc/resolv.conf "$chroot_root/etc/resolv.conf" 2>/dev/null || true
  mount_chroot
  echo "== installing the packages in the Debian 13 chroot"
  in_chroot bash "$src/scripts/install-deps.sh" --core
}

# A cached chroot whose packages no longer install is made anew, once.
prepare() {
  if ! chroot_usable; then make_chroot; fi
  install_packages && return 0
  echo "== the packages do not install in the cached chroot: making it anew"
  unmount_chroot
  make_chroot
  install_packages
}

build_tests() {
  echo "== building in the Debian 13 chroot ($build)"
  # -O1, without debug information: the tier checks that the code builds and passes its
  # tests on Debian 13, which does not take the release build's -O2, and the run is bound by
  # compile time (the simulator's largest unit: 88 s at -O1 against 128 s at -O2). Nothing
  # here is run under a debugger.
  in_chroot bash -c '
    set -euo pipefail
    cd "$1"
    cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
      -DOLVANE_WERROR=ON >/dev/null
    mapfile -t programs < <(ninja -C "$2" -t targets all |
      sed -nE "s#^(tests/[^:[]+): CXX_EXECUTABLE_LINKER.*#\1#p" | grep -E "$3")
    ninja -C "$2" "${programs[@]}" ecap_relay olvane-icap olvane-sim' \
    build "$src" "$build" "$test_programs_pattern"
}

# The host steps need a package and one a revision lower, whose daemons say their own
# versions (an upgrade must be seen to run the new binary). Packing this build by the quick
# route (scripts/package.sh --quick) costs a relink of the daemon per version, where
# debhelper's own build would compile both programs again: that compile, with Debian's flags,
# is the Debian 12 host tier's. The maintainer scripts are still generated here by Debian 13's
# debhelper, and they are what the steps exercise. The build is left at the package's
# version, which is also what the tier's package check packs.
build_packages() {
  echo "== packing the host steps' packages in the Debian 13 chroot ($packages)"
  in_chroot bash -c '
    set -euo pipefail
    cd "$1"
    rm -rf "$3"
    # The versions scripts/package.sh gives them: the one in the changelog, a revision lower
    # for the older package, with the suffix of the release; checked against each package.
    changelog=$(dpkg-parsechangelog -S Version)
    suffix=+deb$(. /etc/os-release && echo "$VERSION_ID")
    older=${changelog%-*}-$((${changelog##*-} - 1))$suffix
    for version in "$older" "$changelog$suffix"; do
      flag=()
      [[ $version != "$older" ]] || flag=(--older)
      cmake -S . -B "$2" -DOLVANE_PACKAGE_VERSION="$version" >/dev/null
      ninja -C "$2" olvane-icap ecap_relay >/dev/null
      deb=$(scripts/package.sh --quick "${flag[@]}" "$3" "$2")
      packed=$(dpkg-deb -f "$deb" Version)
      [[ $packed == "$version" ]] || { echo "packed $packed, built the daemon as $version" >&2; exit 1; }
      echo "$deb"
    done' \
    packages "$src" "$build" "$packages"
}

# The host steps run out here: systemd-nspawn boots the Debian 13 tree from this machine.
host_steps() {
  local sim_build=$1 new old
  new=$(ls "$packages"/olvane-web-proxy_*.deb 2>/dev/null | sort -V | tail -n 1) || true
  old=$(ls "$packages"/olvane-web-proxy_*.deb 2>/dev/null | sort -V | head -n 1) || true
  if [[ -z $new || $new == "$old" ]]; then
    echo "the host steps need two packages in $packages: run --build" >&2
    return 1
  fi
  "$src/scripts/host.sh" --release trixie --test "$new" "$old" "$sim_build"
}

run_tests() {
  echo "== testing in the Debian 13 chroot"
  in_chroot bash -c '
    set -euo pipefail
    cd "$1"
    squid -v | head -1
    status=0
    ctest --test-dir "$2" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300 -L unit || status=$?
    ctest --test-dir "$2" --output-on-failure --no-tests=error --timeout 300 -R "$3" || status=$?
    exit "$status"' \
    test "$src" "$build" "$e2e_tests"
}

if [[ ${phases[0]} == --host ]]; then
  [[ ${#phases[@]} -eq 2 ]] || { echo "usage: $0 --host BUILD_DIR" >&2; exit 2; }
  host_steps "$(realpath "${phases[1]}")"
  exit
fi

if [[ ${OLVANE_DEBIAN13_NAMESPACE:-} != 1 ]]; then
  exec env OLVANE_DEBIAN13_NAMESPACE=1 unshare --mount --propagation private "$0" "${phases[@]}"
fi
trap unmount_chroot EXIT

for phase in "${phases[@]}"; do
  case $phase in
    --prepare) prepare ;;
    --build | --packages | --test)
      chroot_usable || { echo "no usable Debian 13 chroot in $chroot_root: run --prepare" >&2; exit 1; }
      mountpoint -q "$chroot_root/proc" || mount_chroot
      case $phase in
        --build) build_tests && build_packages ;;
        --packages) build_packages ;;
        --test) run_tests ;;
      esac
      ;;
    *) echo "usage: $0 [--prepare] [--build] [--packages] [--test] | $0 --host BUILD_DIR" >&2; exit 2 ;;
  esac
done
