#!/usr/bin/env bash
# The threading table, run by hand: Kestrum confined to 1, 2 and 4 cores and ngircd to
# one, each under the same loads (private messages at two sizes, one channel's fan-out),
# the load programs on other cores. One line per run: server, cores, load, rate, the
# server's CPU seconds (user + system) during that load and the load cores' CPU (below);
# at the end the whole table in
# Markdown, each Kestrum column against ngircd and against Kestrum's first column.
#
#   bench/measure bench/load/scaling_table.sh KESTRUM PMPAIRS FANOUT [PORT] [NGIRCD_CONF]
#
# KESTRUM is the program (an optimised build), PMPAIRS and FANOUT the yardstick load
# programs (built from their pmpairs.cpp and fanout.cpp), PORT Kestrum's port (default
# 18900), NGIRCD_CONF ngircd's configuration (the yardsticks' ngircd-bench.conf; its port is
# read from it; "none", the default, skips ngircd). Environment: KESTRUM_CORES (default
# "0 0-1 0-3"; set but empty skips Kestrum), NGIRCD_CORES (default 0), LOAD_CORES (default
# 4-5), and REGISTERED: 0 (the default) logs the load programs' users in unregistered, 1
# as registered accounts with points on (yardstick_server.sh), "both" runs each core count
# both ways and adds each registered column over its unregistered one.
#
# Every load runs as several load programs at once (one program tops out near 1-2 million
# messages a second, below what four server cores deliver): one per load core of LOAD_CORES
# (LOAD_PROGRAMS sets another count; copy i runs on the i-th core, round robin), started
# together by the yardsticks' BARRIER mode (each says "ready" once its clients are in, and
# all get their go at one moment), their users named apart by NICK_PREFIX (l0, l1, ..). A
# private-message load's pairs are shared out among the programs; each fan-out program has
# its own channel (bench0, bench1, ..: yardstick_server.sh registers them) of the load's N
# members. The rate is the programs' work over the span from the first one's start to the
# last one's end (bench/load/split_load.sh), and beside it stands the CPU of each load core
# over that span, with "saturated" when one was at 0.9 of a core or more: then the load
# programs, not the server, set the figure. SCALE multiplies every load's messages (SCALE=10:
# pm-250x4000, pm-1000x2000, fanout-400x5000); LOADS names other loads instead, in the same
# form ("pm-PAIRSxMESSAGES", "fanout-MEMBERSxLINES", space-separated). A Kestrum line ends
# with loops_cpu=: the CPU of each of the server's event loops over the span, in cores, so
# that a loop that holds the others back shows, and with others_cpu=: the CPU that processes
# other than the server took on the server's cores over the span, in cores; with 0.05 of a
# core or more per server core the figure is marked "cores shared": the server did not have
# its cores to itself (the scheduler puts an unconfined process of someone else's there),
# and its loops lose what that process takes. SPLIT_DETAIL=FILE appends every load's raw
# output to FILE (each load program's own line, with its start and end, then the split line),
# so that a run whose rate falls can be read program by program. KESTRUM_BEFORE names a second
# program (the build before a change, optimised the same way): each core count then runs it
# too, just before KESTRUM, under the same loads, as the columns "Kestrum before ..", and the
# table adds each KESTRUM column over its before column.
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 KESTRUM PMPAIRS FANOUT [PORT] [NGIRCD_CONF]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
kestrum=$(realpath "$1")
pmpairs=$(realpath "$2")
fanout=$(realpath "$3")
port=${4:-18900}
ngircd_conf=${5:-none}
kestrum_cores=${KESTRUM_CORES-"0 0-1 0-3"}
# The programs each core count runs, and the word each one's columns carry.
kestrum_programs=("$kestrum") program_words=("")
if [[ -n ${KESTRUM_BEFORE:-} ]]; then
  kestrum_programs=("$(realpath "$KESTRUM_BEFORE")" "$kestrum") program_words=(" before" "")
fi
load_cores=${LOAD_CORES:-4-5}
ngircd_cores=${NGIRCD_CORES:-0}
case ${REGISTERED:-0} in
0) kinds=(0) ;;
1) kinds=(1) ;;
both) kinds=(0 1) ;;
*) echo "REGISTERED is 0, 1 or both" >&2; exit 2 ;;
esac
# shellcheck source=bench/load/split_load.sh
source "$here/split_load.sh"
scale=${SCALE:-1}
programs=${LOAD_PROGRAMS:-$(expand_cores "$load_cores" | wc -l)}
if ! [[ $scale =~ ^[1-9][0-9]*$ && $programs =~ ^[1-9][0-9]*$ ]]; then
  echo "SCALE and LOAD_PROGRAMS are whole numbers from 1" >&2
  exit 2
fi
loads=("pm-250x$((400 * scale))" "pm-1000x$((200 * scale))" "fanout-400x$((500 * scale))")
if [[ -n ${LOADS:-} ]]; then read -r -a loads <<<"$LOADS"; fi
declare -A rates=() saturated=() shared=()
columns=()
ticks=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)"

# utime + stime of a process, in clock ticks; "gone" once it has ended.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo gone; }

wait_for_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# run_loads COLUMN CORES PID PROTOCOL PORT: the three loads against one server; each rate
# is kept under its column for the table.
run_loads() {
  local name=$1 cores=$2 pid=$3 protocol=$4 server_port=$5
  columns+=("$name")
  for load in "${loads[@]}"; do
    local -a command
    local size=${load#*-}
    local count=${size%x*} each=${size#*x}
    case $load in
    pm-*) command=("$pmpairs" "$protocol" 127.0.0.1 "$server_port" $((count / programs)) "$each" 16) ;;
    fanout-*) command=("$fanout" "$protocol" 127.0.0.1 "$server_port" "$count" "$each" "bench{i}") ;;
    esac
    local before after output rate load_cpu loops=() loops_cpu= others_cpu=''
    # Kestrum's event loops, each watched as a thread of its own.
    for thread in /proc/"$pid"/task/*; do
      if [[ $(cat "$thread/comm" 2>/dev/null) == kestrum-loop-* ]]; then loops+=("$pid/task/${thread##*/}"); fi
    done
    before=$(cpu_ticks "$pid")
    # The whole server last: what it used of its cores, to tell from what others did.
    output=$(SPLIT_WATCH_PIDS="${loops[*]} $pid" SPLIT_WATCH_CORES=$cores \
      run_split_load "$load_cores" "$programs" -- "${command[@]}" 2>&1) || true
    after=$(cpu_ticks "$pid")
    if [[ -n ${SPLIT_DETAIL:-} ]]; then printf '== %s cores=%s %s\n%s\n' "$name" "$cores" "$load" "$output" >>"$SPLIT_DETAIL"; fi
    rate=$(sed -nE 's/^split: .*: ([0-9]+)\/s .*/\1/p' <<<"$output")
    load_cpu=$(sed -nE 's/^split: .* (load_cpu=[^ ]* [a-z]*).*/\1/p' <<<"$output")
    local watched_cpu cores_busy
    watched_cpu=$(sed -nE 's/^split: .* watched_cpu=([^ ]*).*/\1/p' <<<"$output")
    cores_busy=$(sed -nE 's/^split: .* cores_busy=([^ ]*).*/\1/p' <<<"$output")
    if ((${#loops[@]})); then loops_cpu=" loops_cpu=${watched_cpu%,*}"; fi
    if [[ -n $cores_busy && -n $watched_cpu ]]; then
      others_cpu=$(awk -v busy="$cores_busy" -v server="${watched_cpu##*,}" \
        'BEGIN { n = split(busy, b, ","); t = 0; for (c = 1; c <= n; c++) t += b[c]; t -= server
                 printf "%.2f%s", (t > 0 ? t : 0), (t >= 0.05 * n ? " shared" : "") }')
      if [[ $others_cpu == *shared ]]; then shared[$name/$load]=1; fi
      others_cpu=" others_cpu=$others_cpu"
    fi
    if [[ $after == gone ]]; then
      echo "$name cores=$cores $load: the server ended during the load" >&2
      return 1
    fi
    rates[$name/$load]=${rate:-}
    if [[ $load_cpu == *saturated ]]; then saturated[$name/$load]=1; fi
    printf '%-22s cores=%-4s %-15s rate=%-9s cpu_s=%-6s %s%s\n' "$name" "$cores" "$load" "${rate:-failed}" \
      "$(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')" "$load_cpu" "$loops_cpu$others_cpu"
    if [[ -z $rate ]]; then echo "  $output" >&2; fi
    sleep 1
  done
}

# The servers inherit the caller's descriptors (the measurement lock among them): never
# leave one running.
server_pid=
server_waiter=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_waiter" 2>/dev/null || true
  fi
  server_pid=
}
trap stop_server EXIT

# Cores as the table heads them: "1 core", "2 cores" ("0-1", "0,1" or "2-3" alike).
core_count() { taskset -c "$1" nproc; }
core_words() {
  local n
  n=$(core_count "$1")
  if ((n == 1)); then echo "1 core"; else echo "$n cores"; fi
}

for cores in $kestrum_cores; do
  for registered in "${kinds[@]}"; do
    for index in "${!kestrum_programs[@]}"; do
      name="Kestrum${program_words[index]} $(core_words "$cores")"
      if ((registered)); then name+=" registered"; fi
      log=$(mktemp)
      REGISTERED=$registered CHANNELS=$programs NICK_PREFIXES="$(for ((i = 0; i < programs; i++)); do echo -n "l$i "; done)" \
        "$here/yardstick_server.sh" "${kestrum_programs[index]}" "$cores" "$port" 25000 >"$log" &
      server_waiter=$!
      for _ in $(seq 1 100); do [[ -s $log ]] && break; sleep 0.1; done
      server_pid=$(head -n 1 "$log")
      rm -f "$log"
      wait_for_port "$port"
      run_loads "$name" "$cores" "$server_pid" nap "$port" || true
      stop_server
    done
  done
done

if [[ $ngircd_conf != none ]]; then
  irc_port=$(sed -nE 's/^ *Ports *= *([0-9]+).*/\1/p' "$ngircd_conf")
  taskset -c "$ngircd_cores" ngircd -n -f "$ngircd_conf" >/dev/null 2>&1 &
  server_pid=$!
  server_waiter=$server_pid
  wait_for_port "$irc_port"
  run_loads "ngircd $(core_words "$ngircd_cores")" "$ngircd_cores" "$server_pid" irc "$irc_port" || true
  stop_server
fi

# The table: every column's rate, then each Kestrum column over ngircd, over the first
# Kestrum column (what more cores change), for a registered column beside its
# unregistered one over that (what accounts and points cost) and, with KESTRUM_BEFORE, each
# column over its before column (what the change did).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print ""; else printf "%.2f", a / b }'; }
kestrum_columns=() ngircd_column= current=() befores=()
for column in "${columns[@]}"; do
  if [[ $column == ngircd* ]]; then ngircd_column=$column; else kestrum_columns+=("$column"); fi
  if [[ $column == "Kestrum before "* ]]; then befores+=("$column"); elif [[ $column != ngircd* ]]; then current+=("$column"); fi
done
first=${current[0]:-}
head="| load |" rule="|---|"
for column in "${columns[@]}"; do head+=" $column |"; rule+="---|"; done
for column in "${kestrum_columns[@]}"; do
  if [[ -n $ngircd_column ]]; then head+=" $column / ngircd |"; rule+="---|"; fi
done
# A registered column beside its unregistered one is compared with that, not with the first.
paired=() others=() changed=()
for column in "${current[@]}"; do
  if [[ " ${befores[*]} " == *" ${column/Kestrum /Kestrum before } "* ]]; then changed+=("$column"); fi
done
for column in "${current[@]:1}"; do
  if [[ $column == *" registered" && -n ${rates[${column% registered}/${loads[0]}]+set} ]]; then
    paired+=("$column")
  else
    others+=("$column")
  fi
done
for column in "${others[@]}"; do head+=" $column / $first |"; rule+="---|"; done
for column in "${paired[@]}"; do head+=" $column / ${column% registered} |"; rule+="---|"; done
for column in "${changed[@]}"; do head+=" $column / before |"; rule+="---|"; done
echo
echo "$head"
echo "$rule"
for load in "${loads[@]}"; do
  line="| $load |"
  # A rate the load programs set is marked: it says how fast they were, not the server; so
  # is one measured while others ran on the server's cores.
  for column in "${columns[@]}"; do
    line+=" ${rates[$column/$load]:-failed}${saturated[$column/$load]:+ (load saturated)}${shared[$column/$load]:+ (cores shared)} |"
  done
  for column in "${kestrum_columns[@]}"; do
    if [[ -n $ngircd_column ]]; then
      line+=" $(ratio "${rates[$column/$load]:-}" "${rates[$ngircd_column/$load]:-}") |"
    fi
  done
  for column in "${others[@]}"; do
    line+=" $(ratio "${rates[$column/$load]:-}" "${rates[$first/$load]:-}") |"
  done
  for column in "${paired[@]}"; do
    line+=" $(ratio "${rates[$column/$load]:-}" "${rates[${column% registered}/$load]:-}") |"
  done
  for column in "${changed[@]}"; do
    line+=" $(ratio "${rates[$column/$load]:-}" "${rates[${column/Kestrum /Kestrum before }/$load]:-}") |"
  done
  echo "$line"
done
