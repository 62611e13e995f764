#!/usr/bin/env bash
# Builds the Debian package for the release this runs on (12 or 13), with dpkg-buildpackage
# and debhelper (debian/), and prints the package's path. Its version says the release:
# 1.0.0-1+deb12 on Debian 12, 1.0.0-1+deb13 on Debian 13.
#
#   scripts/package.sh [--work DIR] [--older] OUTPUT_DIR
#       The package to ship: the two programs built by debhelper with Debian's build flags
#       and hardening (hardening=+all), carrying the package's version.
#       --work DIR  keeps debhelper's tree and build directory in DIR, so that a second
#                   package (another version) recompiles only the version's unit
#       --older     a package one Debian revision lower (1.0.0-0+deb12): the one an
#                   upgrade test starts from
#   scripts/package.sh --quick [--older] OUTPUT_DIR BUILD_DIR
#       The developers' quick route: packs the programs of an existing CMake build of this
#       tree as they are (their flags, their version), for a quick look at the package.
#       Not the package to ship.
#
# The source tree stays as it is: debhelper works in a copy of debian/ in a scratch tree that
# links to everything else, and dpkg-buildpackage's outputs land in OUTPUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/debian.sh
. scripts/lib/debian.sh
src=$PWD
usage() {
  echo "usage: $0 [--work DIR] [--older] OUTPUT_DIR | $0 --quick [--older] OUTPUT_DIR BUILD_DIR" >&2
  exit 2
}
work="" older=0 quick=""
while [[ ${1:-} == --* ]]; do
  case $1 in
    --work) [[ $# -ge 2 ]] || usage; mkdir -p "$2"; work=$(realpath "$2"); shift 2 ;;
    --older) older=1; shift ;;
    --quick) quick=1; shift ;;
    *) usage ;;
  esac
done
if [[ -n $quick ]]; then
  [[ $# -eq 2 && -z $work ]] || usage
else
  [[ $# -eq 1 ]] || usage
fi
mkdir -p "$1"
out=$(realpath "$1")
build=""
[[ -z $quick ]] || build=$(realpath "$2")
codename=$(debian_codename)
release=$(debian_version_id)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A kept work directory holds the tree at a fixed path: CMake's cache names its source
# directory, and Debian's flags map that path out of the binaries.
tree=${work:-$scratch}/olvane-web-proxy
mkdir -p "$tree"
for entry in "$src"/*; do
  [[ -e $entry ]] || continue
  case ${entry##*/} in
    debian | build* | obj-*) ;;
    # Installed as they are: a link here would put a link to this tree into the package.
    README.md | docs) rm -rf "${tree:?}/${entry##*/}" && cp -r "$entry" "$tree/${entry##*/}" ;;
    *) ln -sfn "$entry" "$tree/${entry##*/}" ;;
  esac
done
# The build identification names the source revision: git finds it through the link.
[[ ! -e $src/.git ]] || ln -sfn "$src/.git" "$tree/.git"
rm -rf "$tree/debian"
cp -r "$src/debian" "$tree/debian"

# The release's own changelog entry, as a rebuild for a stable release would add it, dated
# when the package is built. The older package is the same tree one Debian revision lower.
upstream=$(cd "$tree" && dpkg-parsechangelog -S Version)
if ((older)); then
  upstream=${upstream%-*}-$((${upstream##*-} - 1))
fi
version=$upstream+deb$release
maintainer=$(cd "$tree" && dpkg-parsechangelog -S Maintainer)
date=$(LC_ALL=C date -R)
{
  printf 'olvane-web-proxy (%s) %s; urgency=medium\n\n' "$version" "$codename"
  printf '  * Built for Debian %s (%s).\n\n' "$release" "$codename"
  printf ' -- %s  %s\n\n' "$maintainer" "$date"
  cat "$src/debian/changelog"
} >"$tree/debian/changelog"

# debhelper builds with one job unless DEB_BUILD_OPTIONS says otherwise: as many as there
# are cores, unless the caller chose.
if [[ " ${DEB_BUILD_OPTIONS:-} " != *" parallel="* ]]; then
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)"
fi
# -nc: debian/rules clean would remove the build directory that a kept work directory
# carries to the next package.
(cd "$tree" && OLVANE_BUILD_DIR=$build dpkg-buildpackage -b -nc -uc -us) >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; exit 1; }
deb=$(dirname "$tree")/olvane-web-proxy_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { cat "$scratch/build.log" >&2; echo "no package made" >&2; exit 1; }
rm -f "$(dirname "$tree")"/olvane-web-proxy_"${version}"_*.{buildinfo,changes}
mv "$deb" "$out/"
echo "$out/${deb##*/}"
