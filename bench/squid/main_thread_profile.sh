#!/usr/bin/env bash
# Where Squid's main thread spends its instructions per request, with ecap_relay against the
# header-edit module (bench/squid/null_module.cpp: the same header edits, a body unchanged)
# and against Squid without adaptation. Instruction counts from callgrind are exact for a
# given binary and input, so this tells apart differences of a few hundred instructions
# that the wall-clock benchmark (adaptation_side_by_side.sh) cannot see on a busy or
# virtual machine. Each Squid runs under callgrind, one thread's costs apart from the
# other's; a fixed number of GETs, or of small form posts, go through it on one kept-alive
# connection (profile_client.py) after a warm-up, and it is stopped. Two runs of each, with
# REQUESTS/4 and REQUESTS requests, cancel out start, warm-up and stop. Then the system
# calls of the main thread per request, which callgrind does not count, from strace. ecap_relay's daemon is bench/squid/hold_daemon.py answering NOPE
# at once: what answers does not change Squid's work.
# Needs root (private mount namespaces and a PID namespace) and valgrind.
#
#   bench/squid/main_thread_profile.sh [build-dir]        (default: build)
#   REQUESTS=400 KEEP=/tmp/profiles bench/squid/main_thread_profile.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
requests=${REQUESTS:-400}
py=$(command -v /usr/bin/python3 || command -v python3)

# shellcheck source=../../scripts/lib/olvane.sh
source "$repo/scripts/lib/olvane.sh"

if [[ -z ${OLVANE_BENCH_INSIDE:-} ]]; then
  bench_packages valgrind strace nginx-light
  [[ -d $build/bench/squid ]] || cmake "$build" >/dev/null
  cmake --build "$build" --target ecap_relay bench_null_module >/dev/null
  enter_bench_namespace "$0" "$build"
fi

work=$(mktemp -d /tmp/olvane-profile-XXXXXX)
chmod 0711 "$work"
trap 'status=$?; ((status == 0)) || [[ -z ${KEEP_WORK:-} ]] || { cp -r "$work" "$KEEP_WORK"; }; stop_all' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# /opt/olvane as installed, private to this run: the stub's socket where the module looks.
mkdir -p "$work/olvane/sockets"
chown root:proxy "$work/olvane" "$work/olvane/sockets"
chmod 0750 "$work/olvane" "$work/olvane/sockets"
mount_root "$work/olvane"
touch "$work/hold.log"
setpriv --regid proxy --clear-groups "$py" "$here/hold_daemon.py" /opt/olvane/sockets/socket \
  never-held 0 "$work/hold.log" 2>"$work/hold.stderr" &
track $!
wait_socket /opt/olvane/sockets/socket || { echo "hold_daemon.py did not start" >&2; cat "$work/hold.stderr" >&2; exit 1; }

start_nginx_origin "$work/nginx" 64 || exit 1
origin="http://127.0.0.1:$origin_port"

squid_conf() {  # name (plain, header or relay) port dir
  local name=$1
  bench_squid_conf "$2" "$3"
  case $name in
    header)
      echo "loadable_modules $build/bench/squid/null_module.so"
      echo "ecap_enable on"
      echo "ecap_service bench_header reqmod_precache ecap://olvane.bench/ecap/services/header bypass=on"
      echo "adaptation_access bench_header allow all"
      ;;
    relay) sed "s#^loadable_modules .*#loadable_modules $build/ecap_adapter/ecap_relay.so#" \
      "$repo/packaging/squid/squid-olvane.conf" ;;
  esac
}

# One Squid under callgrind: started, warmed up, sent COUNT requests of KIND, stopped; its
# main thread's profile (callgrind names it <file>-01) is kept as <name>.<kind>.<count>.
profile_run() {  # name (plain, header or relay) kind count
  local name=$1 kind=$2 count=$3 port dir pid
  port=$(free_port)
  dir="$work/squid-$name-$kind-$count"
  mkdir -p "$dir"
  chown proxy:proxy "$dir"
  squid_conf "$name" "$port" "$dir" >"$dir/squid.conf"
  valgrind --tool=callgrind --separate-threads=yes --dump-instr=no --vgdb=no \
    --callgrind-out-file="$dir/callgrind.out" squid -N -f "$dir/squid.conf" >/dev/null 2>"$dir/stderr" &
  pid=$!
  track "$pid"
  for _ in $(seq 1200); do
    grep -qs "connections at .* local=127.0.0.1:$port " "$dir/cache.log" && wait_port "$port" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qs "connections at .* local=127.0.0.1:$port " "$dir/cache.log"; then
    echo "squid $name did not start under callgrind" >&2
    cat "$dir/cache.log" "$dir/stderr" >&2
    return 1
  fi
  "$py" "$here/profile_client.py" "$port" "$origin" get 20 &&
    "$py" "$here/profile_client.py" "$port" "$origin" post 20 &&
    "$py" "$here/profile_client.py" "$port" "$origin" "$kind" "$count" || return 1
  kill -TERM "$pid"
  timeout 120 tail --pid="$pid" -f /dev/null || { echo "squid $name did not stop" >&2; return 1; }
  untrack "$pid"
  cp "$dir/callgrind.out-01" "$work/$name.$kind.$count"
}

# Each configuration runs short and long, at the same time as the others of its kind; what
# the long run spent beyond the short one is the cost of the requests in between, without
# start, warm-up and stop.
configs=(plain header relay)
short=$((requests / 4))
for kind in get post; do
  jobs=()
  for name in "${configs[@]}"; do
    for count in "$short" "$requests"; do
      profile_run "$name" "$kind" "$count" &
      jobs+=($!)
    done
  done
  for job in "${jobs[@]}"; do wait "$job" || exit 1; done
done

for kind in get post; do
  echo "${kind^^}s on one kept-alive connection, instructions on Squid's main thread per request:"
  "$py" "$here/profile_compare.py" "$((requests - short))" \
    plain "$work/plain.$kind.$short" "$work/plain.$kind.$requests" \
    header "$work/header.$kind.$short" "$work/header.$kind.$requests" \
    relay "$work/relay.$kind.$short" "$work/relay.$kind.$requests"
done
# System calls are the part of the main thread's work that callgrind does not see: each
# Squid again, without valgrind, with strace counting the calls of its main thread alone
# (the module's own thread is not traced) over the same requests.
syscall_run() {  # name kind
  local name=$1 kind=$2 port dir pid tracer
  port=$(free_port)
  dir="$work/squid-$name-$kind-strace"
  mkdir -p "$dir"
  chown proxy:proxy "$dir"
  squid_conf "$name" "$port" "$dir" >"$dir/squid.conf"
  squid -N -f "$dir/squid.conf" >/dev/null 2>"$dir/stderr" &
  pid=$!
  track "$pid"
  for _ in $(seq 200); do
    grep -qs "connections at .* local=127.0.0.1:$port " "$dir/cache.log" && wait_port "$port" && break
    sleep 0.05
  done
  "$py" "$here/profile_client.py" "$port" "$origin" get 20 &&
    "$py" "$here/profile_client.py" "$port" "$origin" post 20 || return 1
  strace -c -p "$pid" -o "$dir/counts" 2>/dev/null &
  tracer=$!
  sleep 1  # attached
  "$py" "$here/profile_client.py" "$port" "$origin" "$kind" "$requests" || return 1
  kill -INT "$tracer"
  wait "$tracer" || true
  kill -TERM "$pid"
  timeout 60 tail --pid="$pid" -f /dev/null || true
  untrack "$pid"
  awk -v n="$requests" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "%s %.2f\n", $NF, $4 / n }' "$dir/counts" >"$work/$name.$kind.syscalls"
}
for kind in get post; do
  for name in "${configs[@]}"; do syscall_run "$name" "$kind" || exit 1; done
  echo "${kind^^}s, system calls of Squid's main thread per request:"
  for name in "${configs[@]}"; do
    printf '  %-7s %6.2f  (%s)\n' "$name" "$(awk '{s += $2} END {print s}' "$work/$name.$kind.syscalls")" \
      "$(sort -k2 -gr "$work/$name.$kind.syscalls" | awk '$2 >= 0.05 {printf "%s%s %s", sep, $1, $2; sep = ", "}')"
  done
done

if [[ -n ${KEEP:-} ]]; then
  mkdir -p "$KEEP"
  cp "$work"/{plain,header,relay}.* "$KEEP"/
  echo "profiles kept in $KEEP"
fi
