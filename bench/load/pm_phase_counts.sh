#!/usr/bin/env bash
# What one private message costs the server, by kind, during the message phase of the
# pmpairs yardstick: system calls, context switches, migrations and CPU a message, the
# CPU of each server thread, and the busy time of every core the server and the load
# program may use (so a load program that is itself the limit, or another process on a
# measured core, shows). Run by hand, under the measurement lock:
#
#   bench/measure bench/load/pm_phase_counts.sh KESTRUM PMPAIRS CORES PAIRS MESSAGES [PORT]
#
# KESTRUM is the program (an optimised build), PMPAIRS the pmpairs yardstick (built from its
# pmpairs.cpp), CORES the server's taskset list ("13", "11-14"). The load runs twice
# against one server: one message a client, then MESSAGES; each count is the second run's
# less the first's, over the messages the second run adds, so the logins and the set-up
# cancel out. Environment: LOAD_CORES (default 9-10), WINDOW (default 16). Needs perf
# with the syscall tracepoints.
set -euo pipefail
if (($# < 5)); then
  echo "usage: $0 KESTRUM PMPAIRS CORES PAIRS MESSAGES [PORT]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
kestrum=$(realpath "$1")
pmpairs=$(realpath "$2")
cores=$3
pairs=$4
messages=$5
port=${6:-18900}
load_cores=${LOAD_CORES:-9-10}
window=${WINDOW:-16}
events="task-clock,context-switches,cpu-migrations"
for call in sendto writev write recvfrom read epoll_wait epoll_ctl futex; do
  events+=",syscalls:sys_enter_$call"
done
work=$(mktemp -d)
server_pid=
server_waiter=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_waiter" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_server EXIT

"$here/yardstick_server.sh" "$kestrum" "$cores" "$port" 25000 >"$work/server" &
server_waiter=$!
for _ in $(seq 1 100); do [[ -s $work/server ]] && break; sleep 0.1; done
server_pid=$(head -n 1 "$work/server")
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

# The CPU ticks of each server thread, summed by thread name.
thread_ticks() {
  for task in "/proc/$server_pid/task/"*; do
    echo "$(cat "$task/comm") $(awk '{ print $14 + $15 }' "$task/stat")"
  done | awk '{ ticks[$1] += $2 } END { for (name in ticks) print name, ticks[name] }' | sort
}
# The cores of a taskset list ("9-10", "11,13"), one a line.
expand_cores() {
  local part
  local -a parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
# Busy and idle ticks of every core, one line each.
core_ticks() { awk '/^cpu[0-9]/ { print $1, $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat; }

# run NAME COUNT: one load of COUNT messages a client, counted.
run() {
  local name=$1 count=$2
  perf stat -x, -e "$events" -p "$server_pid" -o "$work/$name.perf" &
  local perf_pid=$!
  sleep 0.3 # perf is attached before the first login
  thread_ticks >"$work/$name.threads0"
  core_ticks >"$work/$name.cores0"
  taskset -c "$load_cores" "$pmpairs" nap 127.0.0.1 "$port" "$pairs" "$count" "$window" | tee "$work/$name.rate"
  core_ticks >"$work/$name.cores1"
  thread_ticks >"$work/$name.threads1"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  sleep 1
}
run one 1
run many "$messages"

added=$((2 * pairs * (messages - 1)))
echo "per message over $added messages (server on $cores, load on $load_cores):"
awk -F, -v n="$added" 'FNR == NR { if (NF > 2 && $1 !~ /^#/) one[$3] = $1; next }
  NF > 2 && $1 !~ /^#/ { printf "  %-32s %.4f\n", $3, ($1 - one[$3]) / n }' "$work/one.perf" "$work/many.perf"
echo "server threads, CPU seconds over the longer run:"
join "$work/many.threads0" "$work/many.threads1" |
  awk -v hz="$(getconf CLK_TCK)" '$3 > $2 { printf "  %-20s %.2f\n", $1, ($3 - $2) / hz }'
echo "cores, busy share over the longer run:"
for core in $(expand_cores "$cores") $(expand_cores "$load_cores"); do
  paste -d' ' <(grep "^cpu$core " "$work/many.cores0") <(grep "^cpu$core " "$work/many.cores1") |
    awk '{ busy = $5 - $2; idle = $6 - $3; if (busy + idle > 0) printf "  %-6s %.2f\n", $1, busy / (busy + idle) }'
done
