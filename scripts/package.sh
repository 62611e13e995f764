#!/usr/bin/env bash
# Builds the Debian package for the release this runs on (12 or 13), with dpkg-buildpackage
# and debhelper (debian/), and prints the package's path. Its version says the release:
# 1.0.0-1+deb12 on Debian 12, 1.0.0-1+deb13 on Debian 13.
#
#   scripts/package.sh OUTPUT_DIR [BUILD_DIR]
# Without BUILD_DIR the two programs are built with Debian's build flags; with it, the
# programs of that existing CMake build of this tree are packed (the package check does so).
#
# The source tree stays as it is: debhelper works in a copy of debian/ in a scratch tree that
# links to everything else, and dpkg-buildpackage's outputs land in OUTPUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/debian.sh
. scripts/lib/debian.sh
src=$PWD
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 OUTPUT_DIR [BUILD_DIR]" >&2; exit 2; }
mkdir -p "$1"
out=$(realpath "$1")
build=""
[[ -z ${2:-} ]] || build=$(realpath "$2")
codename=$(debian_codename)
release=$(debian_version_id)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/olvane-web-proxy
mkdir "$tree"
for entry in "$src"/*; do
  [[ -e $entry ]] || continue
  case ${entry##*/} in
    debian | build*) ;;
    *) ln -s "$entry" "$tree/${entry##*/}" ;;
  esac
done
cp -r "$src/debian" "$tree/debian"

# The release's own changelog entry, as a rebuild for a stable release would add it, dated
# when the package is built.
version=$(cd "$tree" && dpkg-parsechangelog -S Version)+deb$release
maintainer=$(cd "$tree" && dpkg-parsechangelog -S Maintainer)
date=$(LC_ALL=C date -R)
{
  printf 'olvane-web-proxy (%s) %s; urgency=medium\n\n' "$version" "$codename"
  printf '  * Built for Debian %s (%s).\n\n' "$release" "$codename"
  printf ' -- %s  %s\n\n' "$maintainer" "$date"
  cat "$src/debian/changelog"
} >"$tree/debian/changelog"

(cd "$tree" && OLVANE_BUILD_DIR=$build dpkg-buildpackage -b -uc -us) >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; exit 1; }
deb=$scratch/olvane-web-proxy_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { cat "$scratch/build.log" >&2; echo "no package made" >&2; exit 1; }
mv "$deb" "$out/"
echo "$out/${deb##*/}"
