# shellcheck shell=bash
# The shell library of the benchmarks and scripts: what they share to run the daemon, the
# simulator and their helpers. Source it; the functions that start programs expect $build
# (the build directory) to be set.
#
# The daemon reads and writes the fixed paths under /opt/olvane, so it always runs with a
# temporary directory bind-mounted there, in a mount namespace of its own (needs root):
#   in_private_namespace "$@"     re-executes the calling script inside one
#   mount_root ROOT               ROOT becomes /opt/olvane (inside such a namespace)
#   set_private_mount DIR [TARGET]  sets private_mount to the prefix that runs one program
#                                 with DIR on TARGET (default /opt/olvane) in its own namespace
#   write_unreachable_settings ROOT [TEXT]  settings of a daemon that answers NOPE throughout
# Programs:
#   start_platform DIR            olvane-sim; sets sim_pid, sim_admin, sim_control, sim_https
#   write_platform_settings ROOT  settings for one rdp-proxy connection to the simulator
#   start_daemon LOG              olvane-icap -run; sets daemon_pid once the socket accepts
#   announce_session              the benchmark's session, retried until a connection took it
#   write_frames DIR              login/other frames and their expected replies
#   start_connected_stack PREFIX LOG  all of the above, in a new work directory $work
# The Squid benchmarks:
#   bench_packages PACKAGE...     installs those of the packages that are missing; a system
#                                 nginx that nginx-light starts is stopped and disabled
#   enter_bench_namespace SCRIPT BUILD  runs SCRIPT BUILD again as the first process of new
#                                 mount and PID namespaces with OLVANE_BENCH_INSIDE=1, so
#                                 that nothing the run starts outlives it, and exits with its
#                                 status
#   start_nginx_origin DIR CONNECTIONS  nginx on loopback answering "ok" to everything, its
#                                 files in DIR; sets origin_port and nginx_pid
# Helpers:
#   free_port / wait_port PORT    a free loopback TCP port / polls until one accepts
#   wait_socket PATH              polls until a Unix socket exists there
#   field NAME JSON               a number from the first object of a benchmark program's output
#   rss_kib PID                   current resident set size
#   median                        the median of the numbers on standard input
#   cpu_ticks PID                 user and system CPU the process has spent, in clock ticks
#   measured_run NAME CLIENTS MIX EXCHANGES  one bench_exchange_client run against the socket
#                                 socket_of[NAME]; appends its rate, p50 and p99 to rates, p50s
#                                 and p99s[NAME] and adds the CPU pid_of[NAME] spent to
#                                 ticks[NAME] (the caller's associative arrays); a failed
#                                 exchange ends the script
#   summarize NAME EXCHANGES      sets rate, p50 and p99 to the medians of NAME's runs and cpu
#                                 to the µs pid_of[NAME] spent per exchange over EXCHANGES
#   track PID / untrack PID       processes stopped on exit (see stop_all)
#   stop_all                      the exit trap: stops every tracked process, unmounts the
#                                 root this script mounted, removes $work
# Secrecy (the same forms as tests/support/secret_forms.hpp, which lists them):
#   secret_forms SECRET           every escaped form of SECRET, "name<TAB>text" a line
#   scan_for_secret SECRET FILE...  fails, naming file and form, when a file holds any form

bench_session=bench-session-1
bench_placeholder=PH7q2xK9bench
# A password that the form escaping must change, so the replies prove the whole path ran.
bench_password='s3cret&=+pass'
bench_password_form='s3cret%26%3D%2Bpass'

pids=()
work=""
mounted_root=""

in_private_namespace() {
  if [[ -z ${OLVANE_BENCH_NAMESPACE:-} ]]; then
    mkdir -p /opt/olvane
    exec unshare -m --propagation private env OLVANE_BENCH_NAMESPACE=1 "$0" "$@"
  fi
}

mount_root() {
  mount --bind "$1" /opt/olvane
  mounted_root=1
}

# unshare and sh both exec, so the pid that "&" reports for "${private_mount[@]}" program
# is the program's own.
set_private_mount() {
  private_mount=(unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"'
    "$1" "${2:-/opt/olvane}")
}

# One service enabled whose platform is unreachable (nothing listens on the discard port):
# the socket needs no platform. TEXT follows the [shared] line. The daemon gives such a
# platform up after eleven attempts, about six minutes, and ends: a longer run connects it to
# olvane-sim instead (start_platform, write_platform_settings).
write_unreachable_settings() {
  mkdir -p "$1/etc" "$1/sockets" "$1/state"
  printf 'olvane_rdp_proxy_enabled = true\nolvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:9/rdp-proxy"\n[shared]\n%s' \
    "${2:-}" >"$1/etc/web-proxy-config.toml"
}

# The common head of a benchmark Squid's configuration: loopback port, no cache, no logs but
# cache.log, quick to stop. Arguments: port, the Squid's own directory.
bench_squid_conf() {
  local port=$1 dir=$2
  echo "http_port 127.0.0.1:$port"
  echo "http_access allow localhost"
  echo "http_access deny all"
  echo "cache deny all"
  echo "cache_effective_user proxy"
  echo "cache_log $dir/cache.log"
  echo "access_log none"
  echo "cache_store_log none"
  echo "netdb_filename none"
  echo "pid_filename $dir/squid.pid"
  echo "coredump_dir $dir"
  echo "pinger_enable off"
  echo "shutdown_lifetime 0 seconds"
}

bench_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # nginx-light's package starts a system nginx on port 80; the benchmarks run their own.
  systemctl disable --now nginx >/dev/null 2>&1 || true
}

enter_bench_namespace() {
  local script=$1 build=$2 ns status=0
  mkdir -p /opt/olvane
  # unshare holds TERM and INT back while the run lasts; killed outright, it hands the run
  # a TERM, which cleans up.
  unshare --mount --propagation private --pid --fork --kill-child=TERM --mount-proc \
    env OLVANE_BENCH_INSIDE=1 "$script" "$build" &
  ns=$!
  trap 'kill -KILL "$ns" 2>/dev/null' INT TERM
  wait "$ns" || status=$?
  exit "$status"
}

free_port() {
  "$(command -v /usr/bin/python3 || command -v python3)" -c \
    'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

start_nginx_origin() {
  local dir=$1 connections=$2
  origin_port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir;
  server {
    listen 127.0.0.1:$origin_port;
    location / { return 200 "ok\n"; }
  }
}
CONF
  nginx -c "$dir/nginx.conf" >/dev/null 2>&1 &
  nginx_pid=$!
  track "$nginx_pid"
  # A port taken between choosing and binding makes nginx exit; what answers then is not ours.
  wait_port "$origin_port" && kill -0 "$nginx_pid" 2>/dev/null ||
    { echo "nginx did not start" >&2; cat "$dir/error.log" >&2; return 1; }
}

track() { pids+=("$1"); }
# Processes that are done leave the list, so that a pid used again is never signalled.
untrack() { local p keep=(); for p in "${pids[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done; pids=("${keep[@]}"); }

# TERM to everything still tracked, KILL to what is left after 5 s.
stop_all() {
  local pid left
  trap '' INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -z $mounted_root ]] || umount /opt/olvane 2>/dev/null || true
  [[ -z $work ]] || rm -rf "$work"
}

wait_socket() { for _ in $(seq 200); do [[ -S $1 ]] && return 0; sleep 0.05; done; return 1; }

# The benchmark programs print one JSON line; a number before any nested object.
field() { sed -E "s/^[^}]*\"$1\": ([0-9.]+).*/\1/" <<<"$2"; }

rss_kib() {
  awk '/^VmRSS/ {print $2}' "/proc/$1/status"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measured_run() {
  local out before
  before=$(cpu_ticks "${pid_of[$1]}")
  out=$("$build/bench/local_socket/bench_exchange_client" "${socket_of[$1]}" "$4" "$2" "$3")
  ticks[$1]=$(( ${ticks[$1]:-0} + $(cpu_ticks "${pid_of[$1]}") - before ))
  [[ $(field failures "$out") == 0 ]] || { echo "exchanges failed against $1: $out" >&2; exit 1; }
  rates[$1]+="$(field rate "$out") "
  p50s[$1]+="$(field p50_us "$out") "
  p99s[$1]+="$(field p99_us "$out") "
}

summarize() {
  rate=$(tr ' ' '\n' <<<"${rates[$1]}" | grep . | median)
  p50=$(tr ' ' '\n' <<<"${p50s[$1]}" | grep . | median)
  p99=$(tr ' ' '\n' <<<"${p99s[$1]}" | grep . | median)
  cpu=$(awk -v t="${ticks[$1]}" -v hz="$(getconf CLK_TCK)" -v e="$2" 'BEGIN {printf "%.1f", t * 1e6 / hz / e}')
}

# launch_daemon NAME ROOT: the daemon with ROOT as its /opt/olvane, in a namespace of its
# own, logging to $work/NAME.log; its process and socket go into pid_of and socket_of.
launch_daemon() {
  set_private_mount "$2"
  NERIN_LOG_LEVEL=ERROR "${private_mount[@]}" "$build/tools/olvane-icap/olvane-icap" -run 2>"$work/$1.log" &
  pid_of[$1]=$!
  track "${pid_of[$1]}"
  socket_of[$1]=$2/sockets/socket
  wait_socket "${socket_of[$1]}" || { cat "$work/$1.log" >&2; exit 1; }
}

# compare_daemons BASE OTHER MIX WARMUP [LABEL]: the two daemons side by side with 1 and 4
# clients, $rounds rounds of $n exchanges each in alternating order, after WARMUP
# exchanges each. Prints one Markdown row per daemon and client count (named by
# label_of), with its rate and CPU against BASE's; LABEL, when given, opens each row.
compare_daemons() {
  local base=$1 other=$2 mix=$3 warmup=$4 label=${5:+$5 | } c r s
  local -a order
  for c in 1 4; do
    local -A rates=() p50s=() p99s=() ticks=()
    for s in "$base" "$other"; do
      "$build/bench/local_socket/bench_exchange_client" "${socket_of[$s]}" "$warmup" "$c" "$mix" >/dev/null
    done
    for ((r = 0; r < rounds; r++)); do
      order=("$base" "$other")
      ((r % 2)) && order=("$other" "$base")
      for s in "${order[@]}"; do measured_run "$s" "$c" "$mix" "$n"; done
    done
    for s in "$base" "$other"; do
      summarize "$s" $((n * rounds))
      [[ $s == "$base" ]] && { base_rate=$rate; base_cpu=$cpu; }
      echo "| $label$c | ${label_of[$s]} | $rate | $p50 | $p99 | $cpu |" \
        "$(awk -v a="$rate" -v b="$base_rate" 'BEGIN {printf "%.3f", a / b}') |" \
        "$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN {printf "%.3f", a / b}') |"
    done
  done
}

start_platform() {
  local dir=$1
  mkdir -p "$dir"
  "$build/tools/olvane-sim/olvane-sim" --state-dir "$dir" >"$dir/stdout" 2>"$dir/stderr" &
  sim_pid=$!
  track "$sim_pid"
  for _ in $(seq 200); do [[ -s $dir/ports ]] && break; sleep 0.05; done
  [[ -s $dir/ports ]] || { echo "the simulator did not start" >&2; cat "$dir/stderr" >&2; return 1; }
  sim_admin=$(sed -E 's/.*admin=([0-9]+).*/\1/' "$dir/ports")
  sim_control=$(sed -E 's/.*control=([0-9]+).*/\1/' "$dir/ports")
  sim_https=$(sed -E 's/.*https=([0-9]+).*/\1/' "$dir/ports")
  sim_ca="$dir/ca.crt"
}

write_platform_settings() {
  local root=$1
  mkdir -p "$root/etc" "$root/sockets" "$root/state"
  cat >"$root/etc/web-proxy-config.toml" <<TOML
API_CA_CRT = """
$(cat "$sim_ca")
"""
auth_credentials_client_id = "sim-client"
auth_credentials_client_secret = "sim-secret"
olvane_public_endpoint = "https://127.0.0.1:$sim_https"
certificate_file = "/opt/olvane/etc/icap.crt"
private_key_file = "/opt/olvane/etc/icap.key"
web_proxy_name = "bench"
olvane_rdp_proxy_enabled = true
olvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:$sim_control/rdp-proxy"

[shared]
send_regular_events_to_stdout = false
TOML
}

start_daemon() {
  local log=$1
  rm -f /opt/olvane/sockets/socket
  NERIN_LOG_LEVEL=${NERIN_LOG_LEVEL:-WARNING} "$build/tools/olvane-icap/olvane-icap" -run 2>"$log" &
  daemon_pid=$!
  track "$daemon_pid"
  for _ in $(seq 600); do
    [[ -S /opt/olvane/sockets/socket ]] && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the daemon did not start" >&2
  cat "$log" >&2
  return 1
}

# The simulator answers 409 until the daemon's connection has registered (the first start
# also enrolls a certificate, which takes a key generation and a round trip).
announce_session() {
  local body
  body=$(jq -cn --arg s "$bench_session" --arg k "$bench_placeholder" --arg p "$bench_password" \
    '{session_id: $s, services: [{RandomKey: $k, Address: "https://portal.example/",
      LoginRequestUrl: "https://portal.example/login", LoginRequestPasswordProperty: "password",
      Password: $p}]}')
  for _ in $(seq 300); do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "$body" \
      "http://127.0.0.1:$sim_admin/sessions" && return 0
    sleep 0.1
  done
  echo "the session could not be announced" >&2
  return 1
}

# login.frame: the session's login form with the placeholder, answered with the password.
# other.frame: another form post of the same session, no placeholder, answered "NOPE".
write_frames() {
  local dir=$1 writer="$build/bench/local_socket/bench_frame_writer"
  local agent="Mozilla/5.0 (X11; Linux x86_64) Session=$bench_session"
  "$writer" https://portal.example/login application/x-www-form-urlencoded "$agent" \
    "username=alice&password=$bench_placeholder&remember=on" >"$dir/login.frame"
  printf '%s' "username=alice&password=$bench_password_form&remember=on" >"$dir/login.reply"
  "$writer" https://portal.example/search application/x-www-form-urlencoded "$agent" \
    "query=quarterly+report&page=2&sort=date" >"$dir/other.frame"
  printf 'NOPE' >"$dir/other.reply"
}

# The common start of the platform benchmarks: a work directory under /tmp, the simulator,
# the settings, /opt/olvane, the daemon connected and one session announced. Everything it
# starts, and every pid a script tracks, is stopped on exit.
start_connected_stack() {  # work-dir-prefix daemon-log-name
  work=$(mktemp -d "/tmp/olvane-$1-XXXXXX")
  trap stop_all EXIT
  start_platform "$work/sim"
  write_platform_settings "$work/root"
  mount_root "$work/root"
  start_daemon "$work/$2"
  announce_session
}

# The forms a secret can take in a log: raw (as multipart carries it), percent-encoded in
# four variants, JSON-escaped as the daemon writes it, as Boost.JSON and jq write it and
# as Python writes it (ASCII only), XML-escaped with and without the quote entities. Each
# text once, the first name winning. SECRET is UTF-8 text without a line break.
secret_forms() {
  if [[ -z $1 || $1 == *$'\n'* || $1 == *$'\t'* ]]; then
    echo "secret_forms: the secret is empty or holds a line break or tab" >&2
    return 2
  fi
  jq -rn --arg s "$1" '
    def hex4: [(. / 4096 | floor) % 16, (. / 256 | floor) % 16, (. / 16 | floor) % 16, . % 16]
      | map("0123456789abcdef"[.:. + 1]) | add;
    def u: "\\u" + hex4;
    def short: {"34": "\\\"", "92": "\\\\", "10": "\\n", "13": "\\r", "9": "\\t"}[tostring];
    def plain: short // (if . == 8 then "\\b" elif . == 12 then "\\f" elif . < 32 then u
      else [.] | implode end);
    def daemon: short // (if . < 32 or . == 60 or . == 62 or . == 38 or . == 8232 or . == 8233
      then u else [.] | implode end);
    def ascii: if . > 65535 then (. - 65536) as $v | ((55296 + ($v / 1024 | floor)) | u) + ((56320 + $v % 1024) | u)
      elif . > 126 then u else plain end;
    def json(f): explode | map(f) | add;
    def lower: gsub("%(?<h>[0-9A-F]{2})"; "%\(.h | ascii_downcase)");
    def xmltext: gsub("&"; "&amp;") | gsub("<"; "&lt;") | gsub(">"; "&gt;");
    # jq 1.6 keeps !*() and the apostrophe; only letters, digits and -_.~ stay as they are
    def query: @uri | gsub("!"; "%21") | gsub("\\*"; "%2A") | gsub("\u0027"; "%27")
      | gsub("\\("; "%28") | gsub("\\)"; "%29");
    ($s | query) as $query
    | [["raw", $s],
       ["query", $query | gsub("%20"; "+")],
       ["query-%20", $query],
       ["query-lower", $query | gsub("%20"; "+") | lower],
       ["query-lower-%20", $query | lower],
       ["json", $s | json(daemon)],
       ["json-plain", $s | json(plain)],
       ["json-ascii", $s | json(ascii)],
       ["xml", $s | xmltext | gsub("\""; "&quot;") | gsub("\u0027"; "&apos;")],
       ["xml-text", $s | xmltext]]
    | reduce .[] as $f ([]; if any(.[]; .[1] == $f[1]) then . else . + [$f] end)
    | .[] | "\(.[0])\t\(.[1])"'
}

scan_for_secret() {
  local secret=$1 forms name form file found=0
  shift
  forms=$(secret_forms "$secret") || return 2
  while IFS=$'\t' read -r name form; do
    for file in "$@"; do
      if grep -qF -- "$form" "$file"; then
        echo "$file holds the secret, $name form '$form'" >&2
        found=1
      fi
    done
  done <<<"$forms"
  return "$found"
}
