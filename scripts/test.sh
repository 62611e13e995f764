#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test tier:
#   release   the release build: unit, integration and end-to-end tests (Squid, whole
#             stack, headless Chromium)
#   address   unit and integration tests under AddressSanitizer+UBSan
#   thread    unit and integration tests under ThreadSanitizer
#   fuzz      every libFuzzer target for a bounded time
#   host      the shipped Debian package, built by debhelper with Debian's flags: its
#             package check (lintian, dependencies, maintainer scripts, hardening-check,
#             install, removal, purge), then its whole life on a Debian tree booted under
#             its own systemd (scripts/host.sh): install, enrolment, upgrade, reinstall,
#             kill, watchdog, reboot, removal and purge with logins flowing
#   debian13  in a Debian 13 chroot: the unit tests, the Squid end-to-end tests against
#             Debian 13's Squid 6 and the package check, on a build made there
#             (scripts/debian13.sh); then the host tier's steps on a Debian 13 tree, with
#             that build packed by the quick route
#
# The builds of the later tiers run one after another in the background, at idle CPU
# priority, from the start. They take the CPU the foreground leaves: the gaps at the end of
# the release build and, above all, the tests, which spend much of their time waiting on
# processes, sockets and timers, and keep the CPU whenever they want it, so their timing is
# what it would be on a quiet machine. Each tier's tests start once its build is done. The
# Debian 13 chroot is made (or brought up to date) in the background from the start too:
# that is bound by the network and the disk, not the CPU; so is the host tier's tree. Every
# tier runs even when an earlier one failed; the run fails if any stage did, and ends with a
# table of stage times.
#
# Environment:
#   SANITIZERS     sanitizer tiers to run (default "address thread"; "" skips both)
#   FUZZ_SECONDS   seconds per fuzz target (default 30; the targets run as many at once as
#                  there are cores); FUZZ_SECONDS=0 skips the fuzz tier
#   DEBIAN13       0 skips the Debian 13 tier (default 1)
#   HOST           0 skips the host tier (default 1)
#   PACKAGE_DIR    the host tier's debhelper work directory (default build-package)
#   BUILD_DIR      the release build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

# Used only when ccache is installed: objects are shared between clones in other folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

build=${BUILD_DIR:-build}
sanitizers=${SANITIZERS-address thread}
fuzz_seconds=${FUZZ_SECONDS:-30}
debian13=${DEBIAN13:-1}
host=${HOST:-1}
package_dir=${PACKAGE_DIR:-build-package}
logs=$(mktemp -d)
builder=""
chroot_maker=""
declare -A tree_makers=()
cleanup() {
  # The background builds and the chroot's making run in sessions of their own: stop all
  # of them.
  [[ -z $builder ]] || kill -- "-$builder" 2>/dev/null || true
  [[ -z $chroot_maker ]] || kill -- "-$chroot_maker" 2>/dev/null || true
  local maker
  for maker in "${tree_makers[@]}"; do kill -- "-$maker" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT

# Idle scheduling for the background builds; the lowest nice level where the kernel
# refuses SCHED_IDLE.
if chrt --idle 0 true 2>/dev/null; then
  idle=(chrt --idle 0)
else
  idle=(nice -n 19)
fi

stage_names=()
stage_seconds=()
stage_results=()
record() {
  stage_names+=("$1")
  stage_seconds+=("$2")
  stage_results+=("$3")
}

# run <name> <command...>: a stage in the foreground.
run() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  record "$name" $((SECONDS - started)) "$status"
}

release_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVANE_WERROR=ON >/dev/null &&
    cmake --build "$build"
}

# With the host tier, the package check runs there on the shipped package instead of on
# this build's programs packed as they are.
release_tests() {
  local skip=()
  [[ $host == 0 ]] || skip=(-E '^debian_package_installs_and_removes_cleanly$')
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300 "${skip[@]}"
}

# The later tiers, in the order they are built and tested.
tiers=()
# First: its tests follow the release tests, and its build is the two programs only.
[[ $host == 0 ]] || tiers+=(host)
for kind in $sanitizers; do
  tiers+=("$kind")
done
[[ $debian13 == 0 ]] || tiers+=(debian13)
# Last: its run keeps every core busy, so it follows its build in the background, at idle
# priority, beside the Debian 13 tier's tests, which mostly wait on Squid, sockets and
# timers. Each target runs for its seconds of wall time whatever CPU it gets.
((fuzz_seconds == 0)) || tiers+=(fuzz)

# Makes the Debian 13 chroot, or brings a cached one up to date, at idle priority beside
# everything else; <logs>/debian13-chroot.result holds its seconds and exit status. The
# Debian 13 build waits for it.
start_chroot() {
  [[ $debian13 != 0 ]] || return 0
  echo "=== making the Debian 13 chroot in the background"
  setsid "${idle[@]}" bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    started=$SECONDS status=0
    scripts/debian13.sh --prepare >"$1/debian13-chroot.log" 2>&1 || status=$?
    echo "$((SECONDS - started)) $status" >"$1/debian13-chroot.result"' make-chroot "$logs" &
  chroot_maker=$!
}

# Makes a host tier's Debian tree (<name> host-tree: this machine's release; host-tree-trixie:
# the Debian 13 tier's), or checks a cached one, beside everything else; <logs>/<name>.result
# holds its seconds and exit status.
start_tree() {
  local name=$1
  shift
  echo "=== making the $name in the background"
  setsid "${idle[@]}" bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    logs=$1 name=$2
    shift 2
    started=$SECONDS status=0
    scripts/host.sh "$@" --prepare >"$logs/$name.log" 2>&1 || status=$?
    echo "$((SECONDS - started)) $status" >"$logs/$name.result"' make-tree "$logs" "$name" "$@" &
  tree_makers[$name]=$!
}

# The host tier's two packages: the one to ship and one a Debian revision lower to upgrade
# from, built in one kept debhelper tree, so that the second recompiles only the version's
# unit.
build_packages() {
  rm -rf "$package_dir/out"
  scripts/package.sh --work "$package_dir" --older "$package_dir/out" &&
    scripts/package.sh --work "$package_dir" "$package_dir/out"
}
# The background chain is a shell of its own.
export package_dir
export -f build_packages

# One background chain builds the later tiers in order. Each build's output goes to
# <logs>/<tier>.log, shown when its tests start so that it does not interleave with the
# foreground's; <logs>/<tier>.result holds its seconds and exit status.
start_background_builds() {
  ((${#tiers[@]})) || return 0
  echo "=== building ${tiers[*]} in the background"
  # setsid also gives the chain a scheduler autogroup of its own, which the kernel would
  # weigh equally with the foreground's whatever the policy of its tasks: the group is
  # lowered to the least weight as well.
  setsid "${idle[@]}" bash -c '
    echo 19 >/proc/self/autogroup 2>/dev/null || true
    logs=$1 fuzz_seconds=$2
    shift 2
    for tier in "$@"; do
      started=$SECONDS status=0
      case $tier in
        fuzz)
          # The run, right after the build: <logs>/fuzz-run.{log,result}.
          if scripts/fuzz.sh --build-only; then
            echo "$((SECONDS - started)) 0" >"$logs/fuzz.result"
            run_started=$SECONDS run_status=0
            scripts/fuzz.sh --run-only "$fuzz_seconds" >"$logs/fuzz-run.log" 2>&1 || run_status=$?
            echo "$((SECONDS - run_started)) $run_status" >"$logs/fuzz-run.result"
            continue
          fi
          false ;;
        host) build_packages ;;
        debian13)
          while [[ ! -e $logs/debian13-chroot.result ]]; do sleep 2; done
          read -r _ chroot_status <"$logs/debian13-chroot.result"
          if ((chroot_status == 0)); then
            scripts/debian13.sh --build
          else
            echo "no Debian 13 chroot to build in"
            false
          fi ;;
        *) scripts/sanitize.sh --build-only "$tier" ;;
      esac >"$logs/$tier.log" 2>&1 || status=$?
      echo "$((SECONDS - started)) $status" >"$logs/$tier.result"
    done' background-builds "$logs" "$fuzz_seconds" "${tiers[@]}" &
  builder=$!
}

await_build() {
  local tier=$1 seconds status
  while [[ ! -e $logs/$tier.result ]]; do
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -e $logs/$tier.result ]]; then
      echo "the background builds ended before building $tier" >&2
      record "$tier: build (background)" 0 1
      return 0
    fi
    sleep 2
  done
  read -r seconds status <"$logs/$tier.result"
  echo "=== $tier: build (in the background)"
  cat "$logs/$tier.log"
  record "$tier: build (background)" "$seconds" "$status"
}

# Reports the chroot's making as a stage of its own (its log only when it failed: apt's
# output is long).
await_chroot() {
  local seconds status
  while [[ ! -e $logs/debian13-chroot.result ]]; do
    if ! kill -0 "$chroot_maker" 2>/dev/null && [[ ! -e $logs/debian13-chroot.result ]]; then
      record "debian13: chroot (background)" 0 1
      return 0
    fi
    sleep 2
  done
  read -r seconds status <"$logs/debian13-chroot.result"
  echo "=== debian13: chroot (in the background)"
  if ((status == 0)); then
    grep '^==' "$logs/debian13-chroot.log" || true
  else
    cat "$logs/debian13-chroot.log"
  fi
  record "debian13: chroot (background)" "$seconds" "$status"
}

# The host tier's tests on the two packages its build made.
test_host() {
  local new="" old=""
  new=$(ls "$package_dir"/out/olvane-web-proxy_*.deb 2>/dev/null | sort -V | tail -n 1) || true
  old=$(ls "$package_dir"/out/olvane-web-proxy_*.deb 2>/dev/null | sort -V | head -n 1) || true
  if [[ -z $new || $new == "$old" ]]; then
    echo "the host tier needs two packages in $package_dir/out" >&2
    record "host: tests" 0 1
    return 0
  fi
  run "host: package check" tests/e2e/packaging/check_package.sh "$new"
  run "host: lifecycle under systemd" scripts/host.sh --test "$new" "$old" "$build"
}

# await_tree <name> <stage>: fails when the tree could not be made.
await_tree() {
  local name=$1 stage=$2 seconds status
  while [[ ! -e $logs/$name.result ]]; do
    if ! kill -0 "${tree_makers[$name]:-0}" 2>/dev/null && [[ ! -e $logs/$name.result ]]; then
      record "$stage" 0 1
      return 1
    fi
    sleep 2
  done
  read -r seconds status <"$logs/$name.result"
  echo "=== $stage"
  cat "$logs/$name.log"
  record "$stage" "$seconds" "$status"
  return "$status"
}

# The Debian 13 tier's tests, then the host steps on its Debian 13 tree.
test_debian13() {
  run "debian13: tests" scripts/debian13.sh --test
  if await_tree host-tree-trixie "debian13: host tree (background)"; then
    run "debian13: lifecycle under systemd" scripts/debian13.sh --host "$build"
  fi
}

# The fuzz run that followed the fuzz build in the background chain.
await_fuzz_run() {
  local name="fuzz: ${fuzz_seconds}s per target (background)" seconds status
  while [[ ! -e $logs/fuzz-run.result ]]; do
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -e $logs/fuzz-run.result ]]; then
      record "$name" 0 1
      return 0
    fi
    sleep 2
  done
  read -r seconds status <"$logs/fuzz-run.result"
  echo "=== $name"
  cat "$logs/fuzz-run.log"
  record "$name" "$seconds" "$status"
}

test_tier() {
  case $1 in
    host) test_host ;;
    fuzz) await_fuzz_run ;;
    debian13) test_debian13 ;;
    *) run "$1: tests" scripts/sanitize.sh --test-only "$1" ;;
  esac
}

# Free space on the build disk, in MiB: reported at the end, since a full disk fails a
# build with little more than a linker's complaint.
free_mib() { df -Pm . | awk 'NR == 2 { print $4 }'; }
free_at_start=$(free_mib)

run "install packages" scripts/install-deps.sh
start_chroot
[[ $host == 0 ]] || start_tree host-tree
[[ $debian13 == 0 ]] || start_tree host-tree-trixie --release trixie
start_background_builds
run "release: build" release_build
run "release: tests" release_tests
for tier in "${tiers[@]}"; do
  if [[ $tier == debian13 ]]; then
    await_chroot
  fi
  if [[ $tier == host ]]; then
    await_tree host-tree "host: tree (background)" || true
  fi
  await_build "$tier"
  test_tier "$tier"
done

echo
echo "Stage times (the background builds overlap the stages before their tests):"
failed=0
for i in "${!stage_names[@]}"; do
  result=passed
  if [[ ${stage_results[$i]} != 0 ]]; then
    result="FAILED (status ${stage_results[$i]})"
    failed=1
  fi
  printf '  %-34s %5ss  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "$result"
done
printf '  %-34s %5ss\n' "total" "$SECONDS"
echo "Disk: $free_at_start MiB free at the start, $(free_mib) MiB at the end; build trees:"
du -sh "$build" "${ASAN_BUILD_DIR:-build-asan}" "${TSAN_BUILD_DIR:-build-tsan}" \
  "${FUZZ_BUILD_DIR:-build-fuzz}" "${DEBIAN13_BUILD_DIR:-build-debian13}" "$package_dir" 2>/dev/null | sed 's/^/  /' || true
exit "$failed"
