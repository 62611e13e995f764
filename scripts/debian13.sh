#!/usr/bin/env bash
# The Debian 13 ("trixie") tier: builds the project inside a Debian 13 chroot made with
# debootstrap from Debian's archive and runs there its unit tests and the Squid end-to-end
# tests (against Debian 13's Squid 6), then builds and checks the Debian 13 package.
#
#   scripts/debian13.sh --prepare   makes the chroot, or brings a cached one up to date
#   scripts/debian13.sh --build     builds the tier's test programs inside it
#   scripts/debian13.sh --test      runs the tier's tests inside it
#   scripts/debian13.sh             all three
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

if [[ ${OLVANE_DEBIAN13_NAMESPACE:-} != 1 ]]; then
  exec env OLVANE_DEBIAN13_NAMESPACE=1 unshare --mount --propagation private "$0" "${phases[@]}"
fi
trap unmount_chroot EXIT

for phase in "${phases[@]}"; do
  case $phase in
    --prepare) prepare ;;
    --build | --test)
      chroot_usable || { echo "no usable Debian 13 chroot in $chroot_root: run --prepare" >&2; exit 1; }
      mountpoint -q "$chroot_root/proc" || mount_chroot
      if [[ $phase == --build ]]; then build_tests; else run_tests; fi
      ;;
    *) echo "usage: $0 [--prepare] [--build] [--test]" >&2; exit 2 ;;
  esac
done
