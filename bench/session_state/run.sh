#!/usr/bin/env bash
# What keeping the sessions across restarts costs, and what socket activation saves:
#   1. the substitution path, two daemons side by side, one with the state file switched
#      off (session_state_file = ""), one with it on, each connected to a simulator of its
#      own with the benchmark's session announced; rounds alternate which goes first. Rates
#      are medians of the rounds, CPU is what each daemon spent per exchange over all rounds;
#   2. the announce path: announcements (each a new session, acknowledged by the daemon
#      before the next is sent) against the same two daemons, alternating rounds; the state
#      file is rewritten after every burst, so the later rounds write ever larger files;
#   3. the restart gap: from the SIGTERM to the old daemon to the first login substituted by
#      the new one, with the daemon binding its own socket and with the socket handed over by
#      a service manager (tests/support/socket_manager.py), and how many logins sent
#      meanwhile were not substituted (refused or answered NOPE);
#   4. local exchanges (NOPE) with $big sessions announced, alone and while announcements keep
#      coming without pause, alternating rounds; and the resident memory each session costs.
# Prints Markdown tables.
#
#   bench/session_state/run.sh [build-dir] [exchanges per round] [rounds] [restarts] [sessions]  (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
n=${2:-5000}
rounds=${3:-7}
restarts=${4:-5}
big=${5:-20000}

# shellcheck source=../../scripts/lib/olvane.sh
source "$top/scripts/lib/olvane.sh"

work=$(mktemp -d /tmp/olvane-session-state-XXXXXX)
trap stop_all EXIT

declare -A pid_of=() socket_of=() admin_of=()
declare -A label_of=([plain]="state file off" [kept]="state file on")
write_frames "$work"

for s in plain kept; do
  start_platform "$work/$s-sim"
  admin_of[$s]=$sim_admin
  write_platform_settings "$work/$s-root"
  [[ $s == plain ]] && sed -i 's/^\[shared\]$/session_state_file = ""\n\n[shared]/' "$work/$s-root/etc/web-proxy-config.toml"
  launch_daemon "$s" "$work/$s-root"
  announce_session
done

echo "#### Substitution path, state file off and on"
echo
echo "| clients | daemon | exchanges/s | p50 µs | p99 µs | CPU µs per exchange | rate ratio | CPU ratio |"
echo "|---|---|---|---|---|---|---|---|"
compare_daemons plain kept "$work/login.frame:$work/login.reply" 500

echo
echo "#### Announce path, state file off and on"
echo
announcements=500
declare -A arates=() aticks=()
for ((r = 0; r < rounds; r++)); do
  order=(plain kept)
  ((r % 2)) && order=(kept plain)
  for s in "${order[@]}"; do
    before=$(cpu_ticks "${pid_of[$s]}")
    rate=$(/usr/bin/python3 "$here/announce.py" "${admin_of[$s]}" "round$r" "$announcements")
    aticks[$s]=$(( ${aticks[$s]:-0} + $(cpu_ticks "${pid_of[$s]}") - before ))
    arates[$s]+="$rate "
  done
done
kept_size=$(stat -c %s "$work/kept-root/state/sessions")
echo "| daemon | announcements/s | daemon CPU µs per announcement | rate ratio | CPU ratio |"
echo "|---|---|---|---|---|"
for s in plain kept; do
  rate=$(tr ' ' '\n' <<<"${arates[$s]}" | grep . | median)
  cpu=$(awk -v t="${aticks[$s]}" -v hz="$(getconf CLK_TCK)" -v e=$((announcements * rounds)) 'BEGIN {printf "%.1f", t * 1e6 / hz / e}')
  [[ $s == plain ]] && { plain_rate=$rate; plain_cpu=$cpu; }
  echo "| ${label_of[$s]} | $rate | $cpu |" \
    "$(awk -v a="$rate" -v b="$plain_rate" 'BEGIN {printf "%.3f", a / b}') |" \
    "$(awk -v a="$cpu" -v b="$plain_cpu" 'BEGIN {printf "%.3f", a / b}') |"
done
echo
echo "$announcements announcements per round, $rounds rounds per daemon; the state file held $((announcements * rounds + 1)) sessions ($((kept_size / 1024)) KiB) at the end."

echo
echo "#### Local exchanges while announcements keep coming, $big sessions"
echo
# $big sessions announced to each daemon; then rounds alternate between exchanges alone and
# exchanges while a client announces new sessions without pause (each one a rewrite of the
# whole file, coalesced): a snapshot must not make the answers wait. The daemon with the
# state file off, under the same announcements, is the baseline: what the announcements
# cost on their own on this machine (the announcer, the simulator and the daemon share its
# cores with the exchanging client).
rss_plain_before=$(rss_kib "${pid_of[plain]}")
rss_kept_before=$(rss_kib "${pid_of[kept]}")
for s in plain kept; do /usr/bin/python3 "$here/announce.py" "${admin_of[$s]}" big "$big" >/dev/null; done
# Memory per session: measured before the rounds, whose announcements add sessions of their
# own; the state file's writer has had time to write the file once at least.
sleep 1
rss_plain_per_session=$(( ($(rss_kib "${pid_of[plain]}") - rss_plain_before) * 1024 / big ))
rss_kept_per_session=$(( ($(rss_kib "${pid_of[kept]}") - rss_kept_before) * 1024 / big ))
declare -A bp99=() bp50=()
for ((r = 0; r < rounds; r++)); do
  daemons=(plain kept)
  ((r % 2)) && daemons=(kept plain)
  for s in "${daemons[@]}"; do
    order=(quiet busy)
    ((r / 2 % 2)) && order=(busy quiet)
    for phase in "${order[@]}"; do
      announcer=
      if [[ $phase == busy ]]; then
        /usr/bin/python3 "$here/announce.py" "${admin_of[$s]}" "stream$r" 1000000 >/dev/null 2>&1 &
        announcer=$!
        sleep 0.5
      fi
      out=$("$build/bench/local_socket/bench_exchange_client" "${socket_of[$s]}" "$n" 1 "$work/other.frame:$work/other.reply")
      [[ -n $announcer ]] && { kill "$announcer" 2>/dev/null; wait "$announcer" 2>/dev/null || true; }
      [[ $(field failures "$out") == 0 ]] || { echo "exchanges failed: $out" >&2; exit 1; }
      bp50[$s-$phase]+="$(field p50_us "$out") "
      bp99[$s-$phase]+="$(field p99_us "$out") "
    done
  done
done
echo "| daemon | announcements | p50 µs | p99 µs | p99 against none |"
echo "|---|---|---|---|---|"
for s in plain kept; do
  quiet99=$(tr ' ' '\n' <<<"${bp99[$s-quiet]}" | grep . | median)
  for phase in quiet busy; do
    p99=$(tr ' ' '\n' <<<"${bp99[$s-$phase]}" | grep . | median)
    echo "| ${label_of[$s]} | $([[ $phase == quiet ]] && echo none || echo "without pause") |" \
      "$(tr ' ' '\n' <<<"${bp50[$s-$phase]}" | grep . | median) | $p99 | $(awk -v a="$p99" -v b="$quiet99" 'BEGIN { printf "%.2f", a / b }') |"
  done
done
echo
kept_size=$(stat -c %s "$work/kept-root/state/sessions")
echo "$n NOPE exchanges per round from one client, $rounds rounds per phase, medians of the rounds. Resident" \
  "memory per session over the $big announced before the rounds: state file off" \
  "$rss_plain_per_session bytes, on $rss_kept_per_session bytes; the state file held" \
  "$((kept_size / 1024)) KiB at the end."

for s in plain kept; do kill -TERM "${pid_of[$s]}"; wait "${pid_of[$s]}" 2>/dev/null || true; untrack "${pid_of[$s]}"; done

echo
echo "#### Restart gap, state file on"
echo
echo "| socket | restarts | median gap ms | worst gap ms | logins not substituted during the gaps |"
echo "|---|---|---|---|---|"
start_platform "$work/gap-sim"
write_platform_settings "$work/gap-root"
session=$(jq -cn --arg s "$bench_session" --arg k "$bench_placeholder" --arg p "$bench_password" \
  '{session_id: $s, services: [{RandomKey: $k, Address: "https://portal.example/",
    LoginRequestUrl: "https://portal.example/login", LoginRequestPasswordProperty: "password", Password: $p}]}')
for mode in own handed; do
  /usr/bin/python3 "$here/restart_gap.py" --mode "$mode" --restarts "$restarts" --root "$work/gap-root" \
    --socket "$work/gap-root/sockets/socket" --frame "$work/login.frame" --reply "$work/login.reply" \
    --manager "$top/tests/support/socket_manager.py" --admin "$sim_admin" --session "$session" \
    --log "$work/gap-$mode.log" --daemon "$build/tools/olvane-icap/olvane-icap"
done
echo
echo "One client sending the login back to back (1 ms pause after a failure); a gap runs from the"
echo "SIGTERM to the old daemon to the first substitution by the new one."
