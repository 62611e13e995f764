#!/usr/bin/env bash
# The Debian package as an operator meets it, on the release this runs on (Debian 12 on the
# host, Debian 13 in the Debian 13 tier's chroot):
#   - lintian finds no error and no warning in it;
#   - its Depends names the package of every library ldd shows for the daemon and the module;
#   - its maintainer scripts, as debhelper generated them, never stop the socket on an
#     upgrade, restart a running daemon after one, enable nothing and stop both units on
#     removal;
#   - installed with apt, it creates the user and the directories, enables nothing and
#     puts a working daemon and its manual page in place;
#   - removed, it leaves a Squid configuration that parses and loads no missing module,
#     though the module's snippet was copied into Squid's include directory as
#     docs/operations.md says; purged, it leaves nothing under /opt/olvane, the settings
#     file and the key included.
# The shipped package (built by debhelper) must also carry its version into the daemon
# (-version) and pass hardening-check.
# Installing and removing happen in a throwaway copy of this machine (an overlay over / in
# a private mount namespace, with a chroot), so the host's packages, users, /etc/squid and
# /opt/olvane stay exactly as they were.
#
#   check_package.sh PACKAGE.deb     the shipped package (scripts/package.sh)
#   check_package.sh BUILD_DIR       the developers' quick route: packs BUILD_DIR first
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shipped=0
if [[ -f $1 ]]; then
  deb=$(realpath "$1")
  shipped=1
else
  deb=$("$(dirname "$0")/../../../scripts/package.sh" --quick "$work/out" "$(realpath "$1")")
fi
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

# Every protection hardening-check looks for. One line is no finding: "only unprotected
# functions found" for the fortified functions says that the compiler found no call it
# could check (the module copies with sizes known only at run time), not that the flags
# were missing; the daemon, built with the same flags, shows protected ones.
# Control-flow integrity is read from the binary's property note, which the linker writes
# only when every object it links carries it: Debian 12's C runtime objects do not, so no
# program linked there gets it, whatever its flags. Where a probe program built with
# -fcf-protection lacks it too, the line says nothing about this package.
cfi_possible=1
printf 'int main(void) { return 0; }\n' >"$work/probe.c"
if cc -fcf-protection -o "$work/probe" "$work/probe.c" 2>/dev/null &&
  ! readelf -n "$work/probe" | grep -q 'x86 feature: IBT, SHSTK'; then
  cfi_possible=0
fi
if ((shipped)); then
  hardening-check "$work/data/usr/sbin/olvane-icap" "$work/data/usr/lib/olvane/ecap_relay.so" >"$work/hardening.log" 2>&1 || true
  findings=$(grep -E ': no|not found' "$work/hardening.log" |
    grep -v 'Fortify Source functions: no, only unprotected functions found' || true)
  if ((cfi_possible == 0)); then
    findings=$(grep -v 'Control flow integrity: no' <<<"$findings" || true)
    echo "hardening-check: control-flow integrity not checked (this release's toolchain marks no program)"
  fi
  [[ -z $findings ]] || { echo "hardening-check:"; cat "$work/hardening.log"; exit 1; }
  grep -A6 'olvane-icap:' "$work/hardening.log" | grep -q 'Fortify Source functions: yes' ||
    { echo "hardening-check: the daemon has no fortified functions"; cat "$work/hardening.log"; exit 1; }
  echo "hardening-check: nothing to report"
fi

# The maintainer scripts as built, read as the shell will run them: the lines that start or
# stop a unit or enable one, with the condition they are under.
dpkg-deb -e "$deb" "$work/control"
unit_actions() { grep -hE 'deb-systemd-(invoke|helper)|systemctl' "$work/control/$1" 2>/dev/null | sed -E 's/^[[:space:]]+//' || true; }
script_fault() { echo "$1:"; cat "$work/control/$1" 2>/dev/null || echo "(none)"; exit 1; }
! unit_actions preinst | grep -q 'stop' || script_fault preinst  # an upgrade stops nothing
! unit_actions prerm | grep -E 'stop' | grep -vq 'olvane-icap.socket olvane-icap.service' || script_fault prerm
grep -Eq '"\$1" = remove .*deb-systemd-invoke stop olvane-icap.socket olvane-icap.service' \
  <(tr '\n' ' ' <"$work/control/prerm") || script_fault prerm
# After an upgrade ($2 set): try-restart of the service, nothing for the socket.
unit_actions postinst | grep -Eq "^deb-systemd-invoke try-restart '?olvane-icap.service'? " || script_fault postinst
! unit_actions postinst | grep -E 'deb-systemd-invoke' | grep -q 'socket' || script_fault postinst
# Enablement only where it was enabled before (was-enabled), never at a first install.
! unit_actions postinst | grep -E 'deb-systemd-helper enable' | grep -vq '^deb-systemd-helper enable' ||
  script_fault postinst
[[ $(grep -c 'was-enabled' "$work/control/postinst") -ge 2 ]] || script_fault postinst
grep -q 'deb-systemd-helper purge' "$work/control/postrm" || script_fault postrm
echo "maintainer scripts: no stop on upgrade, try-restart of a running daemon, nothing enabled, both units stopped on removal"

cp "$deb" "$work/olvane.deb"
# The throwaway machine: writes land in $work/upper, mounts vanish with the namespace.
mkdir -p "$work/upper" "$work/overlay" "$work/root"
unshare -m --propagation private /bin/bash -euo pipefail -c '
  work=$1 shipped=$2 package_version=$3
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
  if ((shipped)); then
    [[ $version == *$'\''\n'\''"Version $package_version ("* ]] ||
      { echo "olvane-icap -version does not say the package version $package_version: $version"; exit 1; }
  fi
  [[ -f $work/root/usr/lib/olvane/ecap_relay.so ]] || { echo "module not installed"; exit 1; }
  in_root getent passwd olvane >/dev/null || { echo "user olvane not created"; exit 1; }
  [[ $(in_root stat -c %U:%G:%a /opt/olvane/sockets) == olvane:proxy:2750 ]] ||
    { echo "/opt/olvane/sockets: $(in_root stat -c %U:%G:%a /opt/olvane/sockets)"; exit 1; }
  [[ -f $work/root/usr/share/man/man8/olvane-icap.8.gz ]] || { echo "manual page not installed"; exit 1; }
  echo "installed: ${version//$'\''\n'\''/ | }"
  enabled=$(find "$work/root/etc/systemd/system" -name "olvane-icap*" 2>/dev/null)
  [[ -z $enabled ]] || { echo "install enabled: $enabled"; exit 1; }
  state=$(in_root stat -c "%a %U:%G" /opt/olvane/state)
  [[ $state == "700 olvane:olvane" ]] || { echo "/opt/olvane/state is $state"; exit 1; }
  # As "systemctl enable olvane-icap.service" would: the socket comes with it (Also=).
  in_root systemctl enable olvane-icap.service >/dev/null 2>&1
  [[ -L $work/root/etc/systemd/system/sockets.target.wants/olvane-icap.socket ]] ||
    { echo "enabling the service did not enable its socket"; exit 1; }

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
  # What the operator and the daemon put there: purge removes it, secrets included.
  # The state file where the operator moved it, with the copies earlier starts set aside.
  printf "certificate_file = \"/opt/olvane/etc/web-proxy.crt\"\nprivate_key_file = \"/opt/olvane/etc/web-proxy.key\"\nsession_state_file = \"/var/lib/olvane-state/sessions\"\n" \
    >"$work/root/opt/olvane/etc/web-proxy-config.toml"
  in_root mkdir -p /var/lib/olvane-state
  for f in /opt/olvane/etc/web-proxy.crt /opt/olvane/etc/web-proxy.key /opt/olvane/state/sessions \
    /var/lib/olvane-state/sessions /var/lib/olvane-state/sessions.damaged /var/lib/olvane-state/sessions.damaged.1; do
    in_root install -o olvane -g olvane -m 0600 /dev/null "$f"
  done
  in_root apt-get purge -y -qq olvane-web-proxy >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
  [[ ! -L $work/root/etc/systemd/system/sockets.target.wants/olvane-icap.socket ]] ||
    { echo "socket unit still enabled after purge"; exit 1; }
  [[ ! -e $work/root/opt/olvane ]] || { echo "purge left:"; find "$work/root/opt/olvane"; cat "$work/purge.log"; exit 1; }
  left=$(ls -A "$work/root/var/lib/olvane-state")
  [[ -z $left ]] || { echo "purge left the session state: $left"; cat "$work/purge.log"; exit 1; }
  echo "purged: units no longer enabled, /opt/olvane gone"
' check "$work" "$shipped" "$(dpkg-deb -f "$deb" Version)"
