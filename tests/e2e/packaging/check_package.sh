#!/usr/bin/env bash
# The Debian package as an operator meets it, made from the build directory on the release
# this runs on (Debian 12 on the host, Debian 13 in the Debian 13 tier's chroot):
#   - lintian finds no error and no warning in it;
#   - its Depends names the package of every library ldd shows for the daemon and the module;
#   - installed with apt, it creates the user and the directories and puts a working daemon
#     and its manual page in place;
#   - removed, it leaves a Squid configuration that parses and loads no missing module,
#     though the module's snippet was copied into Squid's include directory as docs/operations.md says.
# Installing and removing happen in a throwaway copy of this machine (an overlay over / in
# a private mount namespace, with a chroot), so the host's packages, users, /etc/squid and
# /opt/olvane stay exactly as they were.
#
#   check_package.sh <build directory>
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$("$(dirname "$0")/../../../scripts/package.sh" "$work/out" "$build")
echo "package: ${deb##*/}"

# Informational tags do not fail the check; every error and warning does.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { echo "lintian:"; cat "$work/lintian.log"; exit 1; }
echo "lintian: no error, no warning"

# Package names of Depends, alternatives included, without versions; and everything they
# pull in, which is where the libraries' own libraries come from.
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//')
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $depends 2>/dev/null | sed -E 's/^ *(Pre)?Depends: //; s/^ +//; s/:.*//' | sort -u)
# The package that owns a file, by its path or, failing that (Debian 13 lists some merged-/usr
# paths only as diversions), by the path it resolves to.
owner_of() { dpkg -S "$1" 2>/dev/null | grep -v '^diversion by ' | head -n 1; }
owner() { local o; o=$(owner_of "$1") && [[ -n $o ]] || o=$(owner_of "$(realpath "$1")") && [[ -n $o ]] && echo "${o%%:*}"; }
dpkg-deb -x "$deb" "$work/data"
missing=0
for program in usr/sbin/olvane-icap usr/lib/olvane/ecap_relay.so; do
  direct=$(readelf -d "$work/data/$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
  # Each library ldd resolves: one the program names itself must be in Depends, one it
  # reaches through another library at least among what Depends pulls in.
  while read -r name library; do
    package=$(owner "$library") || { echo "$program: $library belongs to no package"; missing=1; continue; }
    if grep -qx "$name" <<<"$direct"; then
      grep -qx "$package" <<<"$depends" || { echo "$program needs $name of $package, not in Depends"; missing=1; }
    else
      grep -qx "$package" <<<"$closure" || { echo "$program reaches $name of $package, not pulled in"; missing=1; }
    fi
  done < <(ldd "$work/data/$program" | awk '$2 == "=>" { print $1, $3 } $1 ~ /^\// { print $1, $1 }' | sort -u)
done
((missing == 0)) || { echo "Depends: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
echo "Depends covers every library of both programs"

cp "$deb" "$work/olvane.deb"
# The throwaway machine: writes land in $work/upper, mounts vanish with the namespace.
mkdir -p "$work/upper" "$work/overlay" "$work/root"
unshare -m --propagation private /bin/bash -euo pipefail -c '
  work=$1
  mount -t tmpfs tmpfs "$work/overlay"
  mkdir "$work/overlay/upper" "$work/overlay/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$work/root"
  for fs in proc sys dev; do mount --rbind "/$fs" "$work/root/$fs"; done
  mount -t tmpfs tmpfs "$work/root/run"
  mount -t tmpfs tmpfs "$work/root/tmp"
  cp "$work/olvane.deb" "$work/root/tmp/"
  in_root() { chroot "$work/root" /usr/bin/env -i -C / PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

  in_root apt-get install -y -qq /tmp/olvane.deb >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  version=$(in_root /usr/sbin/olvane-icap -version)
  [[ $version == "Olvane Web Proxy"$'\''\n'\''"Version "* ]] || { echo "olvane-icap -version: $version"; exit 1; }
  [[ -f $work/root/usr/lib/olvane/ecap_relay.so ]] || { echo "module not installed"; exit 1; }
  in_root getent passwd olvane >/dev/null || { echo "user olvane not created"; exit 1; }
  [[ $(in_root stat -c %U:%G:%a /opt/olvane/sockets) == olvane:proxy:2750 ]] ||
    { echo "/opt/olvane/sockets: $(in_root stat -c %U:%G:%a /opt/olvane/sockets)"; exit 1; }
  [[ -f $work/root/usr/share/man/man8/olvane-icap.8.gz ]] || { echo "manual page not installed"; exit 1; }
  echo "installed: ${version//$'\''\n'\''/ | }"
  wants=$work/root/etc/systemd/system/sockets.target.wants/olvane-icap.socket
  [[ -L $wants ]] || { echo "socket unit not enabled"; cat "$work/install.log"; exit 1; }
  state=$(in_root stat -c "%a %U:%G" /opt/olvane/state)
  [[ $state == "700 olvane:olvane" ]] || { echo "/opt/olvane/state is $state"; exit 1; }

  in_root cp /usr/share/doc/olvane-web-proxy/squid-olvane.conf /etc/squid/conf.d/olvane.conf
  in_root squid -k parse >"$work/parse.log" 2>&1 || { echo "squid -k parse with the module:"; cat "$work/parse.log"; exit 1; }

  in_root apt-get remove -y -qq olvane-web-proxy >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; exit 1; }
  [[ ! -e $work/root/usr/lib/olvane/ecap_relay.so ]] || { echo "module left behind"; exit 1; }
  [[ -f $work/root/etc/squid/conf.d/olvane.conf.olvane-removed ]] || { echo "snippet not set aside"; cat "$work/remove.log"; exit 1; }
  in_root squid -k parse >"$work/parse.log" 2>&1 || { echo "squid -k parse after removal:"; cat "$work/parse.log"; exit 1; }
  # squid -k parse does not load modules; a start does, and dies on a module that is gone.
  in_root sh -c "squid -k parse 2>&1 | sed -n \"s/.*Processing: loadable_modules //p\"" >"$work/modules"
  while read -r module; do
    [[ -e $work/root$module ]] || { echo "Squid would load the missing $module"; exit 1; }
  done <"$work/modules"
  echo "removed: Squid configuration parses"
  # As for every Debian package, removal keeps the enablement of the units (a reinstall restores
  # it) and purge forgets it.
  in_root apt-get purge -y -qq olvane-web-proxy >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
  [[ ! -L $wants ]] || { echo "socket unit still enabled after purge"; exit 1; }
  echo "purged: socket unit no longer enabled"
' check "$work"
