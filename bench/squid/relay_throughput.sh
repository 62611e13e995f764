#!/usr/bin/env bash
# Throughput of small form posts through Squid with the ecap_relay module and a daemon that
# answers "NOPE", against the same Squid without adaptation, measured side by side.
# Origin: nginx on loopback. Load: wrk. Needs root (private mount namespace for /opt/olvane).
#
#   bench/squid/relay_throughput.sh [build-dir]      (default: build)
#   DURATION=10 ROUNDS=3 CONNECTIONS=16 bench/squid/relay_throughput.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-16}

# The whole run gets its own /opt/olvane.
if [[ -z ${OLVANE_BENCH_INSIDE:-} ]]; then
  missing=()
  for p in wrk nginx-light; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    # nginx-light's package starts a system nginx on port 80; the benchmark runs its own.
    systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
  cmake --build "$build" --target ecap_relay olvane-icap >/dev/null
  mkdir -p /opt/olvane
  exec unshare -m --propagation private env OLVANE_BENCH_INSIDE=1 "$0" "$build"
fi

work=$(mktemp -d /tmp/olvane-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /opt/olvane 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# /opt/olvane as installed: the socket directory open to the proxy's group.
mkdir -p "$work/olvane/etc" "$work/olvane/sockets"
# One service enabled whose platform is unreachable: the daemon answers NOPE throughout.
printf 'olvane_rdp_proxy_enabled = true\nolvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:9/rdp-proxy"\n[shared]\n' \
  >"$work/olvane/etc/web-proxy-config.toml"
chown root:proxy "$work/olvane" "$work/olvane/sockets"
chmod 0750 "$work/olvane" "$work/olvane/sockets"
mount --bind "$work/olvane" /opt/olvane

# The daemon runs with the group proxy, so Squid's user may use its 0770 socket.
setpriv --regid proxy --clear-groups "$build/tools/olvane-icap/olvane-icap" -run 2>"$work/daemon.log" &
daemon_pid=$!
pids+=($!)
for _ in $(seq 200); do [[ -S /opt/olvane/sockets/socket ]] && break; sleep 0.05; done
[[ -S /opt/olvane/sockets/socket ]] || { echo "daemon did not start" >&2; cat "$work/daemon.log" >&2; exit 1; }

origin_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$origin_port;
    location / { return 200 "ok\n"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$origin_port"

start_squid() {  # name, with-adaptation (0/1); sets squid_port and squid_pid
  local name=$1 adapt=$2 port dir
  port=$(free_port)
  dir="$work/squid-$name"
  mkdir -p "$dir"
  chown proxy:proxy "$dir"
  {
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
    if [[ $adapt == 1 ]]; then
      sed "s#^loadable_modules .*#loadable_modules $build/ecap_adapter/ecap_relay.so#" \
        "$repo/packaging/squid/squid-olvane.conf"
    fi
  } >"$dir/squid.conf"
  squid -N -f "$dir/squid.conf" >/dev/null 2>"$dir/stderr" &
  squid_pid=$!
  pids+=($!)
  wait_port "$port" || { echo "squid $name did not start" >&2; cat "$dir/cache.log" >&2; exit 1; }
  squid_port=$port
}

start_squid relay 1; relay_port=$squid_port; relay_pid=$squid_pid
start_squid plain 0; plain_port=$squid_port; plain_pid=$squid_pid

# A login-sized form post, sent to the proxy with an absolute URI.
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.path = "http://127.0.0.1:$origin_port/login"
wrk.body = "username=alice&password=PLACEHOLDER-0123456789&remember=on"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) Session=bench-1"
LUA

# CPU time (user + system, in clock ticks) a process has used so far; 0 once it is gone.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One load run against a Squid; sets req_rate, and squid_us / daemon_us, the CPU time each
# spent per request. Rates swing with whatever else the machine runs; CPU per request
# is the steadier figure.
run_load() {  # port squid-pid
  local squid_before daemon_before out requests
  squid_before=$(ticks "$2"); daemon_before=$(ticks "$daemon_pid")
  out=$(wrk -t1 -c"$connections" -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$1/")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  req_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  squid_us=$(awk -v t="$(( $(ticks "$2") - squid_before ))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f", t * 1e6 / hz / n}')
  daemon_us=$(awk -v t="$(( $(ticks "$daemon_pid") - daemon_before ))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f", t * 1e6 / hz / n}')
}

run_load "$relay_port" "$relay_pid"  # warm-up
relay_total=0 plain_total=0
for round in $(seq "$rounds"); do
  run_load "$relay_port" "$relay_pid"
  r=$req_rate
  relay_line=$(printf 'with ecap_relay %8.1f req/s (Squid %s us, daemon %s us CPU per request)' "$r" "$squid_us" "$daemon_us")
  run_load "$plain_port" "$plain_pid"
  p=$req_rate
  printf 'round %d: %s   without adaptation %8.1f req/s (Squid %s us)\n' "$round" "$relay_line" "$p" "$squid_us"
  relay_total=$(awk -v a="$relay_total" -v b="$r" 'BEGIN {print a + b}')
  plain_total=$(awk -v a="$plain_total" -v b="$p" 'BEGIN {print a + b}')
done

if grep -q "Connection to local socket failed" "$work/squid-relay/stderr"; then
  echo "warning: the module could not reach the daemon during the run" >&2
fi

# Squid's own eCAP cost, without the exchange: the daemon stopped, the module's connect is
# refused at once and every body passes unchanged.
kill -TERM "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
run_load "$relay_port" "$relay_pid"
alone=$req_rate
printf 'ecap_relay, daemon stopped %8.1f req/s (Squid %s us CPU per request)\n' "$alone" "$squid_us"

awk -v r="$relay_total" -v p="$plain_total" -v n="$rounds" -v a="$alone" 'BEGIN {
  printf "\nwith ecap_relay:     %10.1f req/s\nwithout adaptation:  %10.1f req/s\nratio:               %10.3f\n",
    r / n, p / n, r / p
  printf "ratio with the module but no daemon (eCAP path alone): %.3f\n", a / (p / n) }'
