#!/usr/bin/env bash
# The server CPU one login costs Kestrum against one registration on ngircd (NICK and USER up
# to the end of its MOTD), both servers on the same cores, one after the other in one run, both
# read the same way: the CPU time of every server thread from its schedstat, around each wave of
# held connections, from quiet to quiet. Kestrum's logins are unregistered and announce data
# port 6699, where nothing listens, so the server's probe of it is refused. Run by hand only.
#
#   IRC_LOGIN_CPU=irc-login-cpu.py bench/measure bench/load/login_cpu_side_by_side.sh KESTRUM_LOAD KESTRUM NGIRCD_CONF
#
# KESTRUM_LOAD is build/bench/bench/kestrum_load, KESTRUM the program it starts
# (build/bench/app/kestrum or build/release/app/kestrum), NGIRCD_CONF ngircd's configuration
# (the yardsticks' ngircd-bench.conf; it is served on IRC_PORT instead of its own).
# Environment: SERVER_CORES (default 11-12), LOAD_CORES (9-10), ROUNDS (3), WAVES (2 a round
# and server), KESTRUM_WAVE (10000 logins a wave), IRC_WAVE (2000 registrations a wave),
# IRC_PORT (26667), IRC_LOGIN_CPU (required: the yardsticks' irc-login-cpu.py, which reads
# the CPU an IRC registration costs as kestrum_load reads a login's), KESTRUM_SOURCE (the
# address Kestrum's clients connect from; default loopback's own, which the server takes for
# a client on its own network: give an address of 198.18.0.0/15 added to lo, for example
# `ip addr add 198.18.0.1/32 dev lo`, to measure the login of a client from elsewhere).
# Each round measures ngircd, then Kestrum; each prints its median over its waves, and the
# round its ratio. The last line: the median of each server over the rounds and their ratio.
# Take it alone on the machine (under bench/measure, as above).
set -euo pipefail
if (($# != 3)) || [[ -z ${IRC_LOGIN_CPU:-} ]]; then
  echo "usage: IRC_LOGIN_CPU=irc-login-cpu.py $0 KESTRUM_LOAD KESTRUM NGIRCD_CONF" >&2
  exit 2
fi
load=$(realpath "$1")
kestrum=$(realpath "$2")
ngircd_conf=$3
server_cores=${SERVER_CORES:-11-12}
load_cores=${LOAD_CORES:-9-10}
rounds=${ROUNDS:-3}
waves=${WAVES:-2}
kestrum_wave=${KESTRUM_WAVE:-10000}
irc_wave=${IRC_WAVE:-2000}
irc_port=${IRC_PORT:-26667}
irc_login_cpu=$IRC_LOGIN_CPU

ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
ngircd_pid=
cleanup() {
  if [[ -n $ngircd_pid ]]; then kill "$ngircd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
sed -E "s/^( *Ports *= *).*/\1$irc_port/" "$ngircd_conf" >"$work/ngircd.conf"

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The median figure a measurement printed ("median X us per ..."), or nothing.
median_of() { sed -nE 's/^median ([0-9.]+) us per.*/\1/p' "$1" | tail -n 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

irc_figures=() kestrum_figures=()
for ((round = 1; round <= rounds; round++)); do
  taskset -c "$server_cores" ngircd -n -f "$work/ngircd.conf" >"$work/ngircd.log" 2>&1 &
  ngircd_pid=$!
  wait_for_port "$irc_port"
  taskset -c "$load_cores" python3 "$irc_login_cpu" "$ngircd_pid" "$irc_port" "$waves" "$irc_wave" \
    | tee "$work/irc.out" | sed "s/^/round $round ngircd: /"
  kill "$ngircd_pid"
  wait "$ngircd_pid" 2>/dev/null || true
  ngircd_pid=

  taskset -c "$load_cores" "$load" --mode login --serve "$kestrum" --serve-cores "$server_cores" \
    --connections "$kestrum_wave" --concurrency "$kestrum_wave" --waves "$waves" \
    ${KESTRUM_SOURCE:+--source "$KESTRUM_SOURCE"} \
    | tee "$work/kestrum.out" | grep -E '^(wave|median)' | sed "s/^/round $round kestrum: /"

  irc=$(median_of "$work/irc.out")
  nap=$(median_of "$work/kestrum.out")
  if [[ -z $irc || -z $nap ]]; then
    echo "round $round: a server gave no figure" >&2
    exit 1
  fi
  irc_figures+=("$irc") kestrum_figures+=("$nap")
  echo "round $round: kestrum $nap us per login, ngircd $irc us per registration, ratio $(ratio "$nap" "$irc")"
done
irc=$(median "${irc_figures[@]}")
nap=$(median "${kestrum_figures[@]}")
echo "median of $rounds rounds: kestrum $nap us per login (${kestrum_figures[*]}), ngircd $irc us per registration (${irc_figures[*]}), ratio $(ratio "$nap" "$irc")"
