#!/usr/bin/env bash
# What a daemon that has stopped accepting costs Squid, beside the same posts with a daemon
# that answers, measured side by side in one run, rounds alternating. Two Squids with
# ecap_relay run at once:
#   answering  bench/squid/hold_daemon.py behind the socket, answering "NOPE" at once
#   stalled    bench/squid/full_queue.py: a socket whose accept queue is full and that never
#              accepts, so every connect fails with EAGAIN until the module's bound is up
# Each round sends POSTS small form posts at once to each Squid (curl, one connection each,
# to tests/e2e/squid/echo_origin.py) and reports Squid's CPU for them, all its threads and
# its main thread (the event loop) alone, and the slowest post. Every post must reach the
# origin with its body unchanged. BOUND_MS is the module's exchange_timeout_ms (default: the
# module's own 11 s). Needs root: private mount namespaces (/opt/olvane) and a PID namespace.
#
#   bench/squid/stalled_daemon.sh [build-dir]      (default: build)
#   ROUNDS=3 POSTS=40 BOUND_MS=11000 bench/squid/stalled_daemon.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${ROUNDS:-3}
posts=${POSTS:-40}
bound_ms=${BOUND_MS:-11000}
py=$(command -v /usr/bin/python3 || command -v python3)

# shellcheck source=../../scripts/lib/olvane.sh
source "$repo/scripts/lib/olvane.sh"

if [[ -z ${OLVANE_BENCH_INSIDE:-} ]]; then
  cmake --build "$build" --target ecap_relay >/dev/null
  enter_bench_namespace "$0" "$build"
fi

work=$(mktemp -d /tmp/olvane-stalled-XXXXXX)
chmod 0711 "$work"
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


for d in sockets-answering sockets-stalled; do
  mkdir -p "$work/$d"
  chown root:proxy "$work/$d"
  chmod 0750 "$work/$d"
done
touch "$work/hold.log"
setpriv --regid proxy --clear-groups "$py" "$here/hold_daemon.py" "$work/sockets-answering/socket" \
  never-held 0 "$work/hold.log" 2>"$work/hold.stderr" &
track $!
setpriv --regid proxy --clear-groups "$py" "$here/full_queue.py" "$work/sockets-stalled/socket" \
  >"$work/full.out" 2>"$work/full.stderr" &
track $!
for _ in $(seq 200); do [[ -S $work/sockets-answering/socket && -s $work/full.out ]] && break; sleep 0.05; done
[[ -s $work/full.out ]] || { echo "full_queue.py did not start" >&2; cat "$work/full.stderr" >&2; exit 1; }

"$py" "$repo/tests/e2e/squid/echo_origin.py" >"$work/origin.port" 2>"$work/origin.log" &
track $!
for _ in $(seq 100); do [[ -s $work/origin.port ]] && break; sleep 0.05; done
origin_port=$(head -1 "$work/origin.port")

declare -A squid_port squid_pid
launch_squid() {  # name, socket directory the module sees
  local name=$1 sockets=$2 port dir
  port=$(free_port)
  dir="$work/squid-$name"
  mkdir -p "$dir"
  chown proxy:proxy "$dir"
  {
    bench_squid_conf "$port" "$dir"
    sed -e "s#^loadable_modules .*#loadable_modules $build/ecap_adapter/ecap_relay.so#" \
      -e "s#^\(ecap_service .*\)#\1 exchange_timeout_ms=$bound_ms#" "$repo/packaging/squid/squid-olvane.conf"
  } >"$dir/squid.conf"
  set_private_mount "$sockets" /opt/olvane/sockets
  "${private_mount[@]}" squid -N -f "$dir/squid.conf" >/dev/null 2>"$dir/stderr" &
  squid_pid[$name]=$!
  track $!
  squid_port[$name]=$port
}
wait_squid() {
  local name=$1 port=${squid_port[$1]}
  for _ in $(seq 200); do
    grep -qs "connections at .* local=127.0.0.1:$port " "$work/squid-$name/cache.log" && wait_port "$port" && return 0
    sleep 0.05
  done
  echo "squid $name did not start" >&2
  cat "$work/squid-$name/cache.log" "$work/squid-$name/stderr" >&2
  exit 1
}
mkdir -p /opt/olvane/sockets
launch_squid answering "$work/sockets-answering"
launch_squid stalled "$work/sockets-stalled"
wait_squid answering
wait_squid stalled

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
main_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat"; }
to_ms() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", t * 1000 / hz}'; }
form="username=alice&password=PLACEHOLDER-0123456789&remember=on"
ua="Mozilla/5.0 (X11; Linux x86_64) Session=bench-1"

declare -A cpu_sum main_sum slowest_max
measure() {  # name round
  local name=$1 round=$2 s0 m0 s m i slowest unchanged clients=()
  s0=$(ticks "${squid_pid[$name]}"); m0=$(main_ticks "${squid_pid[$name]}")
  rm -f "$work"/post-*.out "$work"/post-*.time
  for i in $(seq "$posts"); do
    curl -sS --max-time 60 -x "http://127.0.0.1:${squid_port[$name]}" -H "User-Agent: $ua" \
      -H "Content-Type: application/x-www-form-urlencoded" --data "$form" \
      -o "$work/post-$i.out" -w '%{time_total}\n' "http://127.0.0.1:$origin_port/login" >"$work/post-$i.time" &
    clients+=($!)
  done
  wait "${clients[@]}" || echo "warning: $name: a post failed" >&2
  s=$(($(ticks "${squid_pid[$name]}") - s0)); m=$(($(main_ticks "${squid_pid[$name]}") - m0))
  slowest=$(cat "$work"/post-*.time | sort -g | tail -1)
  unchanged=$(grep -l -- "$form" "$work"/post-*.out | wc -l)
  ((unchanged == posts)) || echo "warning: $name: $unchanged of $posts posts reached the origin unchanged" >&2
  cpu_sum[$name]=$((${cpu_sum[$name]:-0} + s))
  main_sum[$name]=$((${main_sum[$name]:-0} + m))
  slowest_max[$name]=$(awk -v a="${slowest_max[$name]:-0}" -v b="$slowest" 'BEGIN {print (b > a ? b : a)}')
  printf 'round %d  %-10s %d posts: Squid CPU %s ms (main thread %s ms), slowest post %.2f s\n' \
    "$round" "$name" "$posts" "$(to_ms "$s")" "$(to_ms "$m")" "$slowest"
}

for round in $(seq "$rounds"); do
  if ((round % 2)); then measure answering "$round"; measure stalled "$round"
  else measure stalled "$round"; measure answering "$round"; fi
done

echo
echo "summary: means over $rounds round(s) of $posts posts at once, exchange bound $bound_ms ms"
for name in answering stalled; do
  printf '%-10s Squid CPU %s ms per round (main thread %s ms), slowest post %.2f s\n' "$name" \
    "$(awk -v t="${cpu_sum[$name]}" -v n="$rounds" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", t * 1000 / hz / n}')" \
    "$(awk -v t="${main_sum[$name]}" -v n="$rounds" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", t * 1000 / hz / n}')" \
    "${slowest_max[$name]}"
done
grep -qs "the daemon did not accept" "$work/squid-stalled/stderr" ||
  echo "warning: the stalled Squid's module logged no exchange refused by a full queue" >&2
