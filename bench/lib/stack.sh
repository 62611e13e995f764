# Shared helpers for the benchmark scripts that run the daemon against the platform
# simulator. Source it; it expects $build (the build directory) to be set.
#
# The daemon reads and writes the fixed paths under /opt/olvane, so every script runs in a
# private mount namespace with a temporary directory bind-mounted there:
#   in_private_namespace "$@"     re-executes the calling script inside one (needs root)
#   start_platform DIR            olvane-sim; sets sim_pid, sim_admin, sim_control, sim_https
#   write_platform_settings ROOT  settings for one rdp-proxy connection to the simulator
#   mount_root ROOT               ROOT becomes /opt/olvane
#   start_daemon LOG              olvane-icap -run; sets daemon_pid once the socket accepts
#   announce_session              the benchmark's session, retried until a connection took it
#   write_frames DIR              login/other frames and their expected replies
#   rss_kib PID                   current resident set size

bench_session=bench-session-1
bench_placeholder=PH7q2xK9bench
# A password that the form escaping must change, so the replies prove the whole path ran.
bench_password='s3cret&=+pass'
bench_password_form='s3cret%26%3D%2Bpass'

in_private_namespace() {
  if [[ -z ${OLVANE_BENCH_NAMESPACE:-} ]]; then
    mkdir -p /opt/olvane
    exec unshare -m --propagation private env OLVANE_BENCH_NAMESPACE=1 "$0" "$@"
  fi
}

start_platform() {
  local dir=$1
  mkdir -p "$dir"
  "$build/tools/olvane-sim/olvane-sim" --state-dir "$dir" >"$dir/stdout" 2>"$dir/stderr" &
  sim_pid=$!
  for _ in $(seq 200); do [[ -s $dir/ports ]] && break; sleep 0.05; done
  [[ -s $dir/ports ]] || { echo "the simulator did not start" >&2; cat "$dir/stderr" >&2; return 1; }
  sim_admin=$(sed -E 's/.*admin=([0-9]+).*/\1/' "$dir/ports")
  sim_control=$(sed -E 's/.*control=([0-9]+).*/\1/' "$dir/ports")
  sim_https=$(sed -E 's/.*https=([0-9]+).*/\1/' "$dir/ports")
  sim_ca="$dir/ca.crt"
}

write_platform_settings() {
  local root=$1
  mkdir -p "$root/etc" "$root/sockets"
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

mount_root() {
  mount --bind "$1" /opt/olvane
}

start_daemon() {
  local log=$1
  rm -f /opt/olvane/sockets/socket
  NERIN_LOG_LEVEL=${NERIN_LOG_LEVEL:-WARNING} "$build/tools/olvane-icap/olvane-icap" -run 2>"$log" &
  daemon_pid=$!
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

rss_kib() {
  awk '/^VmRSS/ {print $2}' "/proc/$1/status"
}

# The common start of the platform benchmarks: a work directory under /tmp, the simulator,
# the settings, /opt/olvane, the daemon connected and one session announced. Everything it
# starts, and every pid a script adds to extra_pids, is stopped on exit.
extra_pids=()
start_connected_stack() {  # work-dir-prefix daemon-log-name
  work=$(mktemp -d "/tmp/olvane-$1-XXXXXX")
  trap stop_stack EXIT
  start_platform "$work/sim"
  write_platform_settings "$work/root"
  mount_root "$work/root"
  start_daemon "$work/$2"
  announce_session
}

stop_stack() {
  kill "${extra_pids[@]}" "${daemon_pid:-}" "${sim_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  umount /opt/olvane 2>/dev/null || true
  rm -rf "$work"
}
