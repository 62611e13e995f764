#!/usr/bin/env bash
# What adaptation costs Squid, measured side by side in one run, rounds alternating. Six Squids
# run at once, idle except the one under load:
#   plain      no adaptation: the floor
#   null       null_module.so, a do-nothing eCAP module (useVirgin): Squid's own cost of a module
#   header     null_module.so's header service: a request without a body goes on with the
#              header edits ecap_relay makes, one with a body unchanged: Squid's own cost of
#              a module that edits headers
#   relay      ecap_relay, olvane-icap answering NOPE (connected, no session announced)
#   nodaemon   ecap_relay with no daemon behind the socket: every connect fails at once
#   hold       ecap_relay with hold_daemon.py, which holds a marked login 3 s (latency only)
# Throughput (wrk, nginx origin on loopback) under two loads: all small form posts, and a
# browsing mix of 9 GETs to 1 small form post. Latency: GETs through "hold" on
# LATENCY_CONNECTIONS connections, with a login held there throughout and without; form
# posts through "hold" with a crowd of CROWD logins held there throughout and without.
# Upload: Squid's CPU per MiB of an UPLOAD_MIB upload (tests/e2e/squid/echo_origin.py as the
# origin, which reads it whole and answers its SHA-256), ecap_relay against the null module.
# The daemon is connected to olvane-sim, so that it stays up however long the run takes (with
# its platform unreachable it would give up after about six minutes); no session is announced,
# so it answers NOPE.
# Squid with any eCAP module frees enough at the top of its heap after each transaction that
# glibc gives the pages back, and takes them again, zeroed, on the next: page faults that cost
# as much as the rest of the request on some virtual machines, and come and go with the heap's
# layout from one run to the next. Every Squid of the run gets the same trim threshold
# (SQUID_TRIM_THRESHOLD bytes; 0 keeps glibc's default), so what differs is the modules' work.
# Needs root: private mount namespaces (/opt/olvane) and a PID namespace, so that nothing the
# run starts outlives it.
#
#   bench/squid/adaptation_side_by_side.sh [build-dir]      (default: build)
#   DURATION=10 ROUNDS=3 CONNECTIONS=16 LATENCY_CONNECTIONS=1 bench/squid/adaptation_side_by_side.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-16}
latency_connections=${LATENCY_CONNECTIONS:-1}
crowd=${CROWD:-20}
upload_mib=${UPLOAD_MIB:-64}
hold_seconds=3
hold_marker=olvane-bench-held-login
py=$(command -v /usr/bin/python3 || command -v python3)

# shellcheck source=../../scripts/lib/olvane.sh
source "$repo/scripts/lib/olvane.sh"

if [[ -z ${OLVANE_BENCH_INSIDE:-} ]]; then
  bench_packages wrk nginx-light
  # A build directory configured before bench/squid had targets does not know them yet.
  [[ -d $build/bench/squid ]] || cmake "$build" >/dev/null
  cmake --build "$build" --target ecap_relay olvane-icap olvane-sim bench_null_module >/dev/null
  enter_bench_namespace "$0" "$build"
fi

work=$(mktemp -d /tmp/olvane-bench-XXXXXX)
chmod 0711 "$work"  # Squid, as proxy, writes its logs below it
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# /opt/olvane as installed: the socket directory open to the proxy's group. The Squids that
# must not reach the daemon see their own directory at /opt/olvane/sockets instead.
for d in olvane olvane/sockets sockets-none sockets-hold; do mkdir -p "$work/$d"; done
squid_env=(env)
trim_threshold=${SQUID_TRIM_THRESHOLD:-4194304}
((trim_threshold == 0)) || squid_env=(env "GLIBC_TUNABLES=glibc.malloc.trim_threshold=$trim_threshold")

# One connection to the simulator, no session announced: the daemon answers NOPE throughout.
start_platform "$work/sim"
write_platform_settings "$work/olvane"
for d in olvane olvane/sockets sockets-none sockets-hold; do
  chown root:proxy "$work/$d"
  chmod 0750 "$work/$d"
done
mount_root "$work/olvane"

# The daemon and the stub run with the group proxy, so Squid's user may use their sockets.
setpriv --regid proxy --clear-groups "$build/tools/olvane-icap/olvane-icap" -run 2>"$work/daemon.log" &
daemon_pid=$!
track "$daemon_pid"
wait_socket /opt/olvane/sockets/socket || { echo "daemon did not start" >&2; cat "$work/daemon.log" >&2; exit 1; }
# Enrolment (a key generation and a round trip) finishes before anything is measured.
for _ in $(seq 600); do [[ -s /opt/olvane/etc/icap.crt ]] && break; sleep 0.05; done
[[ -s /opt/olvane/etc/icap.crt ]] || { echo "daemon did not enrol" >&2; cat "$work/daemon.log" >&2; exit 1; }

touch "$work/hold.log"
setpriv --regid proxy --clear-groups "$py" "$here/hold_daemon.py" "$work/sockets-hold/socket" \
  "$hold_marker" "$hold_seconds" "$work/hold.log" 2>"$work/hold.stderr" &
track $!
wait_socket "$work/sockets-hold/socket" || { echo "hold_daemon.py did not start" >&2; cat "$work/hold.stderr" >&2; exit 1; }

start_nginx_origin "$work/nginx" 1024 || exit 1

# The upload's origin: reads the body whole and answers its length and SHA-256.
"$py" "$repo/tests/e2e/squid/echo_origin.py" >"$work/upload-origin.port" 2>"$work/upload-origin.log" &
track $!
for _ in $(seq 100); do [[ -s $work/upload-origin.port ]] && break; sleep 0.05; done
upload_port=$(head -1 "$work/upload-origin.port")
[[ -n $upload_port ]] || { echo "the upload origin did not start" >&2; cat "$work/upload-origin.log" >&2; exit 1; }
head -c $((upload_mib * 1024 * 1024)) /dev/urandom >"$work/upload.bin"
upload_sum="$(stat -c %s "$work/upload.bin") $(sha256sum "$work/upload.bin" | cut -d' ' -f1)"

relay_conf() { sed "s#^loadable_modules .*#loadable_modules $build/ecap_adapter/ecap_relay.so#" "$repo/packaging/squid/squid-olvane.conf"; }
bench_module_conf() {  # service: null or header
  echo "loadable_modules $build/bench/squid/null_module.so"
  echo "ecap_enable on"
  echo "ecap_service bench_$1 reqmod_precache ecap://olvane.bench/ecap/services/$1 bypass=on"
  echo "adaptation_access bench_$1 allow all"
}

declare -A squid_port squid_pid
launch_squid() {  # name, adaptation (plain/null/header/relay), socket directory the module sees ("" = the daemon's)
  local name=$1 adapt=$2 sockets=$3 port dir
  port=$(free_port)
  dir="$work/squid-$name"
  mkdir -p "$dir"
  chown proxy:proxy "$dir"
  {
    bench_squid_conf "$port" "$dir"
    case $adapt in
      null | header) bench_module_conf "$adapt" ;;
      relay) relay_conf ;;
    esac
  } >"$dir/squid.conf"
  private_mount=()
  [[ -z $sockets ]] || set_private_mount "$sockets" /opt/olvane/sockets
  "${squid_env[@]}" "${private_mount[@]}" squid -N -f "$dir/squid.conf" >/dev/null 2>"$dir/stderr" &
  squid_pid[$name]=$!
  track $!
  squid_port[$name]=$port
}
wait_squid() {  # name; the port must be Squid's own, not whatever took it meanwhile
  local name=$1 port=${squid_port[$1]}
  for _ in $(seq 200); do
    grep -qs "connections at .* local=127.0.0.1:$port " "$work/squid-$name/cache.log" && wait_port "$port" && return 0
    kill -0 "${squid_pid[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "squid $name did not start" >&2
  cat "$work/squid-$name/cache.log" "$work/squid-$name/stderr" >&2
  exit 1
}

launch_squid plain plain ""
launch_squid null null ""
launch_squid header header ""
launch_squid relay relay ""
launch_squid nodaemon relay "$work/sockets-none"
launch_squid hold relay "$work/sockets-hold"
for name in plain null header relay nodaemon hold; do wait_squid "$name"; done

# Loads, sent to the proxy with absolute URIs. The session mark in the User-Agent is what a
# browser behind Olvane sends; the module strips it before the request goes on.
ua="Mozilla/5.0 (X11; Linux x86_64) Session=bench-1"
form="username=alice&password=PLACEHOLDER-0123456789&remember=on"
cat >"$work/posts.lua" <<LUA
wrk.method = "POST"
wrk.path = "http://127.0.0.1:$origin_port/login"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["User-Agent"] = "$ua"
LUA
cat >"$work/mix.lua" <<LUA
-- Nine page and asset GETs, then one login form post, over and over.
local get, post
local n = 0
function init(args)
  get = wrk.format("GET", "http://127.0.0.1:$origin_port/app/page", {["User-Agent"] = "$ua"})
  post = wrk.format("POST", "http://127.0.0.1:$origin_port/login",
    {["User-Agent"] = "$ua", ["Content-Type"] = "application/x-www-form-urlencoded"}, "$form")
end
function request()
  n = n + 1
  if n % 10 == 0 then return post end
  return get
end
LUA
cat >"$work/get.lua" <<LUA
wrk.method = "GET"
wrk.path = "http://127.0.0.1:$origin_port/app/page"
wrk.headers["User-Agent"] = "$ua"
LUA

# CPU time (user + system, in clock ticks) a process has used so far; 0 once it is gone.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The same for the process's main thread alone: Squid's event loop, without the module's
# own thread.
main_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat" 2>/dev/null || echo 0; }
per_request_us() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", n ? t * 1e6 / hz / n : 0}'; }
to_ms() { awk -v v="$1" 'BEGIN { u = v; sub(/^[0-9.]+/, "", u); x = v + 0
  printf "%.3f", u == "us" ? x / 1000 : u == "ms" ? x : u == "s" ? x * 1000 : u == "m" ? x * 60000 : -1 }'; }

# One wrk run against a Squid; sets requests, req_rate, p50_ms, p99_ms and warns about errors.
# In the background so that a signal ends the run at once rather than after wrk.
run_wrk() {  # squid-name lua-script connections seconds [wrk options...]
  local name=$1 script=$2 conns=$3 seconds=$4 pid errors
  shift 4
  wrk -t1 -c"$conns" -d"${seconds}s" "$@" -s "$work/$script" "http://127.0.0.1:${squid_port[$name]}/" \
    >"$work/wrk.out" 2>&1 &
  pid=$!
  track "$pid"
  wait "$pid" || { echo "wrk failed:" >&2; cat "$work/wrk.out" >&2; exit 1; }
  untrack "$pid"
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  req_rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p50_ms=$(to_ms "$(awk '$1 == "50%" {print $2}' "$work/wrk.out")")
  p99_ms=$(to_ms "$(awk '$1 == "99%" {print $2}' "$work/wrk.out")")
  errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" | tr -s ' ' | paste -sd';' || true)
  [[ -z $errors ]] || echo "warning: $name, $script:$errors" >&2
}

declare -A label=(
  [plain]="without adaptation"
  [null]="null eCAP module"
  [header]="header-edit eCAP module"
  [relay]="ecap_relay, daemon answering"
  [nodaemon]="ecap_relay, daemon stopped"
)
declare -A load_label=([mix]="browsing mix" [posts]="all POSTs")
declare -A rate_sum squid_ticks squid_main_ticks daemon_ticks request_sum

measure() {  # config load round
  local name=$1 load=$2 round=$3 s0 m0 d0 s m d extra=""
  s0=$(ticks "${squid_pid[$name]}"); m0=$(main_ticks "${squid_pid[$name]}"); d0=$(ticks "$daemon_pid")
  run_wrk "$name" "$load.lua" "$connections" "$duration"
  s=$(($(ticks "${squid_pid[$name]}") - s0)); d=$(($(ticks "$daemon_pid") - d0))
  m=$(($(main_ticks "${squid_pid[$name]}") - m0))
  squid_main_ticks[$name.$load]=$((${squid_main_ticks[$name.$load]:-0} + m))
  rate_sum[$name.$load]=$(awk -v a="${rate_sum[$name.$load]:-0}" -v b="$req_rate" 'BEGIN {print a + b}')
  squid_ticks[$name.$load]=$((${squid_ticks[$name.$load]:-0} + s))
  request_sum[$name.$load]=$((${request_sum[$name.$load]:-0} + requests))
  if [[ $name == relay ]]; then
    daemon_ticks[$load]=$((${daemon_ticks[$load]:-0} + d))
    extra=", daemon $(per_request_us "$d" "$requests") us"
  fi
  printf 'round %d  %-12s  %-28s %9.1f req/s  Squid %s us CPU per request (main thread %s us)%s\n' \
    "$round" "${load_label[$load]}" "${label[$name]}" "$req_rate" "$(per_request_us "$s" "$requests")" \
    "$(per_request_us "$m" "$requests")" "$extra"
}

declare -A p50_sum p99_sum
held_count() { grep -c '^held' "$work/hold.log" || true; }
measure_latency() {  # held (0/1) round
  local held=$1 round=$2 key holder before summary="" n lo hi failed
  key=$([[ $held == 1 ]] && echo held || echo free)
  if [[ $held == 1 ]]; then
    # The run starts only once the first login is with the stub; the holder keeps sending
    # new ones, each as soon as the previous is answered, until the run is over.
    before=$(held_count)
    "$py" "$here/held_logins.py" "${squid_port[hold]}" "http://127.0.0.1:$origin_port/login" \
      "$hold_marker" "$duration" >"$work/holder.out" 2>"$work/holder.err" &
    holder=$!
    track "$holder"
    for _ in $(seq 100); do (($(held_count) > before)) && break; sleep 0.05; done
    (($(held_count) > before)) || { echo "no login reached the stub" >&2; cat "$work/holder.err" >&2; exit 1; }
  fi
  run_wrk hold get.lua "$latency_connections" "$duration" --latency
  if [[ $held == 1 ]]; then
    wait "$holder" || { echo "held_logins.py failed:" >&2; cat "$work/holder.err" >&2; exit 1; }
    untrack "$holder"
    read -r n lo hi failed <"$work/holder.out"
    summary=$(printf '; held logins: %d, answered after %s to %s s' "$n" "$lo" "$hi")
    ((failed == 0)) || echo "warning: $failed held logins failed" >&2
    awk -v lo="$lo" -v h="$hold_seconds" 'BEGIN {exit !(lo < h - 0.1)}' &&
      echo "warning: a login meant to be held came back in $lo s" >&2
  fi
  p50_sum[$key]=$(awk -v a="${p50_sum[$key]:-0}" -v b="$p50_ms" 'BEGIN {print a + b}')
  p99_sum[$key]=$(awk -v a="${p99_sum[$key]:-0}" -v b="$p99_ms" 'BEGIN {print a + b}')
  printf 'round %d  %-12s  %-28s p50 %.3f ms  p99 %.3f ms  (%.0f req/s%s)\n' "$round" "GET latency" \
    "$([[ $held == 1 ]] && echo "during a held login" || echo "no held login")" "$p50_ms" "$p99_ms" \
    "$req_rate" "$summary"
}

# Form posts through "hold" with CROWD logins held there throughout, against none: the posts
# must not queue behind the held logins.
declare -A crowd_p50_sum crowd_p99_sum
measure_crowd() {  # crowd-size round
  local size=$1 round=$2 holder before summary="" n lo hi failed
  if ((size > 0)); then
    before=$(held_count)
    "$py" "$here/held_logins.py" "${squid_port[hold]}" "http://127.0.0.1:$origin_port/login" \
      "$hold_marker" "$duration" "$size" >"$work/crowd.out" 2>"$work/crowd.err" &
    holder=$!
    track "$holder"
    for _ in $(seq 200); do (($(held_count) >= before + size)) && break; sleep 0.05; done
    (($(held_count) >= before + size)) || { echo "the crowd did not reach the stub" >&2; cat "$work/crowd.err" >&2; exit 1; }
  fi
  run_wrk hold posts.lua "$latency_connections" "$duration" --latency
  if ((size > 0)); then
    wait "$holder" || { echo "held_logins.py failed:" >&2; cat "$work/crowd.err" >&2; exit 1; }
    untrack "$holder"
    read -r n lo hi failed <"$work/crowd.out"
    summary=$(printf '; held logins: %d, answered after %s to %s s' "$n" "$lo" "$hi")
    ((failed == 0)) || echo "warning: $failed held logins of the crowd failed" >&2
  fi
  crowd_p50_sum[$size]=$(awk -v a="${crowd_p50_sum[$size]:-0}" -v b="$p50_ms" 'BEGIN {print a + b}')
  crowd_p99_sum[$size]=$(awk -v a="${crowd_p99_sum[$size]:-0}" -v b="$p99_ms" 'BEGIN {print a + b}')
  printf 'round %d  %-12s  %-28s p50 %.3f ms  p99 %.3f ms  (%.0f req/s%s)\n' "$round" "POST latency" \
    "$( ((size > 0)) && echo "during $size held logins" || echo "no held login")" "$p50_ms" "$p99_ms" \
    "$req_rate" "$summary"
}

# One upload through a Squid; Squid's CPU for it, in ticks, summed per configuration.
declare -A upload_ticks
measure_upload() {  # squid-name round
  local name=$1 round=$2 s0 s answer
  s0=$(ticks "${squid_pid[$name]}")
  answer=$(curl -sS --max-time 120 -x "http://127.0.0.1:${squid_port[$name]}" -H "Expect:" \
    -H "Content-Type: application/octet-stream" --data-binary @"$work/upload.bin" \
    "http://127.0.0.1:$upload_port/digest" | tail -n 1 || true)
  s=$(($(ticks "${squid_pid[$name]}") - s0))
  [[ $answer == "$upload_sum" ]] || echo "warning: upload through $name arrived as \"$answer\"" >&2
  upload_ticks[$name]=$((${upload_ticks[$name]:-0} + s))
  printf 'round %d  %-12s  %-28s Squid %s ms CPU per MiB\n' "$round" "upload" "${label[$name]}" \
    "$(awk -v t="$s" -v m="$upload_mib" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t * 1000 / hz / m}')"
}

configs=(plain null header relay nodaemon)
warm=$((duration < 2 ? duration : 2))
for name in "${configs[@]}"; do run_wrk "$name" mix.lua "$connections" "$warm"; done
run_wrk hold get.lua "$latency_connections" "$warm"

# Each round starts with another configuration, and alternates which load and which latency
# case comes first, so that no configuration always follows the same one.
for round in $(seq "$rounds"); do
  loads=(mix posts)
  ((round % 2)) || loads=(posts mix)
  for load in "${loads[@]}"; do
    for i in "${!configs[@]}"; do
      measure "${configs[(i + round - 1) % ${#configs[@]}]}" "$load" "$round"
    done
  done
  if ((round % 2)); then measure_latency 0 "$round"; measure_latency 1 "$round"
  else measure_latency 1 "$round"; measure_latency 0 "$round"; fi
  if ((round % 2)); then measure_crowd 0 "$round"; measure_crowd "$crowd" "$round"
  else measure_crowd "$crowd" "$round"; measure_crowd 0 "$round"; fi
  if ((round % 2)); then measure_upload null "$round"; measure_upload relay "$round"
  else measure_upload relay "$round"; measure_upload null "$round"; fi
done

kill -0 "$daemon_pid" 2>/dev/null || { echo "warning: the daemon ended during the run; its log ends:" >&2; tail -n 20 "$work/daemon.log" >&2; }
# The module logs a failed connect on Squid's stderr: expected without a daemon, never with one.
grep -qs "Connection to local socket failed" "$work/squid-relay/stderr" &&
  echo "warning: ecap_relay could not reach the daemon during the run" >&2
grep -qs "Connection to local socket failed" "$work/squid-nodaemon/stderr" ||
  echo "warning: ecap_relay without a daemon logged no failed connect" >&2
grep -qs "timed out" "$work/squid-hold/stderr" &&
  echo "warning: an exchange with the holding stub timed out" >&2

mean() { awk -v s="$1" -v n="$rounds" 'BEGIN {printf "%.1f", s / n}'; }
echo
echo "summary: means over $rounds round(s) of ${duration} s, wrk with $connections connections;" \
  "req/s (Squid's CPU per request, all its threads, the module's included)"
printf '%-30s %22s %22s\n' "" "${load_label[mix]}" "${load_label[posts]}"
for name in "${configs[@]}"; do
  printf '%-30s %14s (%4s us) %14s (%4s us)\n' "${label[$name]}" \
    "$(mean "${rate_sum[$name.mix]}")" "$(per_request_us "${squid_ticks[$name.mix]}" "${request_sum[$name.mix]}")" \
    "$(mean "${rate_sum[$name.posts]}")" "$(per_request_us "${squid_ticks[$name.posts]}" "${request_sum[$name.posts]}")"
done
echo "Squid's main thread (its event loop) alone, CPU per request:"
for name in "${configs[@]}"; do
  printf '%-30s %22s %22s\n' "${label[$name]}" \
    "$(per_request_us "${squid_main_ticks[$name.mix]}" "${request_sum[$name.mix]}") us" \
    "$(per_request_us "${squid_main_ticks[$name.posts]}" "${request_sum[$name.posts]}") us"
done
printf 'daemon CPU per request, ecap_relay with daemon answering: %s us browsing mix, %s us all POSTs\n' \
  "$(per_request_us "${daemon_ticks[mix]}" "${request_sum[relay.mix]}")" \
  "$(per_request_us "${daemon_ticks[posts]}" "${request_sum[relay.posts]}")"
awk -v n="$rounds" -v c="$latency_connections" -v f50="${p50_sum[free]}" -v f99="${p99_sum[free]}" \
  -v h50="${p50_sum[held]}" -v h99="${p99_sum[held]}" 'BEGIN {
  printf "GET latency through ecap_relay, %d connection(s): no held login p50 %.3f ms p99 %.3f ms; during a held login p50 %.3f ms p99 %.3f ms\n",
    c, f50 / n, f99 / n, h50 / n, h99 / n }'
awk -v n="$rounds" -v c="$latency_connections" -v k="$crowd" -v f50="${crowd_p50_sum[0]}" -v f99="${crowd_p99_sum[0]}" \
  -v h50="${crowd_p50_sum[$crowd]}" -v h99="${crowd_p99_sum[$crowd]}" 'BEGIN {
  printf "POST latency through ecap_relay, %d connection(s): no held login p50 %.3f ms p99 %.3f ms; during %d held logins p50 %.3f ms p99 %.3f ms\n",
    c, f50 / n, f99 / n, k, h50 / n, h99 / n }'
per_mib_ms() { awk -v t="$1" -v n="$rounds" -v m="$upload_mib" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t * 1000 / hz / n / m}'; }
echo "upload of $upload_mib MiB, Squid CPU per MiB: null eCAP module $(per_mib_ms "${upload_ticks[null]}") ms," \
  "ecap_relay $(per_mib_ms "${upload_ticks[relay]}") ms"
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {ok = op == ">=" ? v >= t : v <= t; print ok ? "met" : "NOT met"}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
r=$(ratio "${rate_sum[relay.mix]}" "${rate_sum[plain.mix]}")
echo "ratio browsing mix, ecap_relay (daemon answering) / without adaptation: $r (target >= 0.9: $(verdict "$r" 0.9 '>='))"
echo "ratio browsing mix, null eCAP module / without adaptation: $(ratio "${rate_sum[null.mix]}" "${rate_sum[plain.mix]}")"
r=$(ratio "${rate_sum[relay.mix]}" "${rate_sum[null.mix]}")
echo "ratio browsing mix, ecap_relay (daemon answering) / null eCAP module: $r (target >= 0.97: $(verdict "$r" 0.97 '>='))"
echo "ratio browsing mix, header-edit eCAP module / null eCAP module: $(ratio "${rate_sum[header.mix]}" "${rate_sum[null.mix]}")"
echo "ratio browsing mix, ecap_relay (daemon answering) / header-edit eCAP module: $(ratio "${rate_sum[relay.mix]}" "${rate_sum[header.mix]}")"
r=$(ratio "${rate_sum[relay.posts]}" "${rate_sum[nodaemon.posts]}")
echo "ratio all POSTs, ecap_relay daemon answering / daemon stopped: $r (target >= 0.9: $(verdict "$r" 0.9 '>='))"
echo "ratio all POSTs, null eCAP module / without adaptation: $(ratio "${rate_sum[null.posts]}" "${rate_sum[plain.posts]}")"
d=$(awk -v h="${p99_sum[held]}" -v f="${p99_sum[free]}" -v n="$rounds" 'BEGIN {printf "%+.3f", (h - f) / n}')
echo "GET p99 during a held login minus without: $d ms (target <= 2 ms: $(verdict "$d" 2 '<='))"
d=$(awk -v h="${crowd_p99_sum[$crowd]}" -v f="${crowd_p99_sum[0]}" -v n="$rounds" 'BEGIN {printf "%+.3f", (h - f) / n}')
echo "POST p99 during $crowd held logins minus without: $d ms (target <= 5 ms: $(verdict "$d" 5 '<='))"
r=$(ratio "${upload_ticks[relay]}" "${upload_ticks[null]}")
echo "ratio upload Squid CPU, ecap_relay / null eCAP module: $r"
