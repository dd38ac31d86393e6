#!/usr/bin/env bash
# The threading table, run by hand: Kestrum confined to 1, 2 and 4 cores and ngircd to
# one, each under the same loads (private messages at two sizes, one channel's fan-out),
# the load program on other cores. One line per run: server, cores, load, rate, and the
# server's CPU seconds (user + system) during that load; at the end the whole table in
# Markdown, each Kestrum column against ngircd and against Kestrum's first column.
#
#   flock /work/tmp/measure.lock bench/load/scaling_table.sh KESTRUM PMPAIRS FANOUT [PORT] [NGIRCD_CONF]
#
# KESTRUM is the program (an optimised build), PMPAIRS and FANOUT the yardstick load
# programs built from ../shared/tools, PORT Kestrum's port (default 18900), NGIRCD_CONF
# ngircd's configuration (default ../shared/tools/ngircd-bench.conf; its port is read
# from it; "none" skips ngircd). Environment: KESTRUM_CORES (default "0 0-1 0-3"; set
# but empty skips Kestrum), NGIRCD_CORES (default 0), LOAD_CORES (default 4-5), and
# REGISTERED: 0 (the default) logs the load programs' users in unregistered, 1 as
# registered accounts with points on (yardstick_server.sh), "both" runs each core count
# both ways and adds each registered column over its unregistered one.
#
# On a fast machine the named loads end within a tenth of a second on four cores, and one
# load program (one thread) is itself the limit: SCALE multiplies every load's messages
# (SCALE=10: pm-250x4000, pm-1000x2000, fanout-400x5000), and LOAD_SPLIT=N runs each
# private-message load as N load programs of P/N pairs at once, their users named apart
# (pm0.., pm1x0.., pm2x0..), built from PMPAIRS_SOURCE (default
# ../shared/tools/pmpairs.cpp); the rate is every message over the span from the first
# program's start to the last one's end. The programs of a split start their messages
# together: each, once its own users are all logged in, waits until every program's are.
# Without that wait one program's last login could come a second after the others' (a
# connection of the burst refused by the full listen queue is tried again by the client's
# kernel a second later), its messages then ran mostly alone after the others' had ended,
# and the joint rate measured that second more than the server. Both default to 1.
# REGISTERED=1 registers only the names of one program, so it takes no LOAD_SPLIT.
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
ngircd_conf=${5:-$here/../../../shared/tools/ngircd-bench.conf}
kestrum_cores=${KESTRUM_CORES-"0 0-1 0-3"}
load_cores=${LOAD_CORES:-4-5}
ngircd_cores=${NGIRCD_CORES:-0}
case ${REGISTERED:-0} in
0) kinds=(0) ;;
1) kinds=(1) ;;
both) kinds=(0 1) ;;
*) echo "REGISTERED is 0, 1 or both" >&2; exit 2 ;;
esac
scale=${SCALE:-1}
split=${LOAD_SPLIT:-1}
if ! [[ $scale =~ ^[1-9][0-9]*$ && $split =~ ^[1-9][0-9]*$ ]]; then
  echo "SCALE and LOAD_SPLIT are whole numbers from 1" >&2
  exit 2
fi
if ((split > 1)) && [[ ${REGISTERED:-0} != 0 ]]; then
  echo "REGISTERED registers the names of one load program: use LOAD_SPLIT=1" >&2
  exit 2
fi
loads=("pm-250x$((400 * scale))" "pm-1000x$((200 * scale))" "fanout-400x$((500 * scale))")
# The load programs of a split run: the given one, then copies whose users are named apart.
pm_programs=("$pmpairs")
split_dir=
if ((split > 1)); then
  pm_source=$(realpath "${PMPAIRS_SOURCE:-$here/../../../shared/tools/pmpairs.cpp}")
  split_dir=$(mktemp -d)
  # The wait for the other programs, before a program's first message: it says it is
  # ready with a file of its own, then waits (a minute at most) for the file "go".
  cat >"$split_dir/barrier.cpp" <<'BARRIER'
static void wait_for_the_other_programs() {
  const char* dir = getenv("PMPAIRS_BARRIER");
  if (dir == nullptr) return;
  const std::string ready = std::string(dir) + "/ready." + std::to_string(getpid());
  if (FILE* file = fopen(ready.c_str(), "w")) fclose(file);
  const std::string go = std::string(dir) + "/go";
  for (int i = 0; i < 600000 && access(go.c_str(), F_OK) != 0; ++i) usleep(100);
}
BARRIER
  pm_programs=()
  for ((i = 0; i < split; i++)); do
    names="s/\"pm\" + std::to_string/\"pm${i}x\" + std::to_string/g"
    if ((i == 0)); then names=; fi
    sed -e "$names" -e "/^int main(/e cat $split_dir/barrier.cpp" \
      -e "s/^\( *\)started = true;/\1wait_for_the_other_programs();\n&/" \
      "$pm_source" >"$split_dir/pmpairs$i.cpp"
    if ((i > 0)) && ! grep -q "\"pm${i}x\"" "$split_dir/pmpairs$i.cpp"; then
      echo "cannot name the users of $pm_source apart" >&2
      exit 1
    fi
    if (($(grep -c wait_for_the_other_programs "$split_dir/pmpairs$i.cpp") != 2)); then
      echo "cannot make the programs of $pm_source start their messages together" >&2
      exit 1
    fi
    g++ -std=c++20 -O2 -o "$split_dir/pmpairs$i" "$split_dir/pmpairs$i.cpp"
    pm_programs+=("$split_dir/pmpairs$i")
  done
fi
declare -A rates=()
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

# run_pm PROTOCOL PORT PAIRS MESSAGES: one private-message load, as one program or split
# over several at once; prints the programs' output, and for a split run a last line with
# the rate of them all over their joint span.
run_pm() {
  local protocol=$1 server_port=$2 pairs=$3 each=$4
  if ((split == 1)); then
    taskset -c "$load_cores" "$pmpairs" "$protocol" 127.0.0.1 "$server_port" "$pairs" "$each" 16
    return
  fi
  local i barrier=$split_dir/barrier
  local -a programs=()
  rm -rf "$barrier"
  mkdir "$barrier"
  for ((i = 0; i < split; i++)); do
    { PMPAIRS_BARRIER=$barrier taskset -c "$load_cores" "${pm_programs[i]}" "$protocol" \
        127.0.0.1 "$server_port" $((pairs / split)) "$each" 16 || true
      echo "ended_at=$(date +%s.%N)"; } >"$split_dir/out$i" 2>&1 &
    programs+=($!)
  done
  # Every program ready (or one ended without getting there): let them all go.
  while (($(find "$barrier" -name 'ready.*' | wc -l) < split)); do
    for ((i = 0; i < split; i++)); do
      if ! kill -0 "${programs[i]}" 2>/dev/null; then break 2; fi
    done
    sleep 0.001
  done
  touch "$barrier/go"
  wait
  cat "$split_dir"/out*
  # A program times its message phase from when all its users are in; its start is its end
  # less that time.
  awk '/messages delivered in/ { delivered += $4; seconds = $(NF - 3) }
       /^ended_at=/ { if (seconds == "") next
                      end = substr($0, 10); start = end - seconds; seconds = ""
                      if (first == "" || start < first) first = start
                      if (end > last) last = end; programs++ }
       END { if (programs) printf "split: %d programs, %d messages: %.0f messages/s\n",
                                  programs, delivered, delivered / (last - first) }' "$split_dir"/out*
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
    pm-*) command=(run_pm "$protocol" "$server_port" "$count" "$each") ;;
    fanout-*) command=(taskset -c "$load_cores" "$fanout" "$protocol" 127.0.0.1 "$server_port" "$count" "$each" bench) ;;
    esac
    local before after output rate
    before=$(cpu_ticks "$pid")
    output=$("${command[@]}" 2>&1) || true
    after=$(cpu_ticks "$pid")
    rate=$(sed -nE 's/.* ([0-9]+) messages\/s.*/\1/p; s/.*deliveries_per_s=([0-9]+).*/\1/p' <<<"$output" | tail -n 1)
    if [[ $after == gone ]]; then
      echo "$name cores=$cores $load: the server ended during the load" >&2
      return 1
    fi
    rates[$name/$load]=${rate:-}
    printf '%-22s cores=%-4s %-15s rate=%-9s cpu_s=%s\n' "$name" "$cores" "$load" "${rate:-failed}" \
      "$(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')"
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
trap 'stop_server; if [[ -n $split_dir ]]; then rm -rf "$split_dir"; fi' EXIT

# Cores as the table heads them: "1 core", "2 cores" ("0-1", "0,1" or "2-3" alike).
core_count() { taskset -c "$1" nproc; }
core_words() {
  local n
  n=$(core_count "$1")
  if ((n == 1)); then echo "1 core"; else echo "$n cores"; fi
}

for cores in $kestrum_cores; do
  for registered in "${kinds[@]}"; do
    name="Kestrum $(core_words "$cores")"
    if ((registered)); then name+=" registered"; fi
    log=$(mktemp)
    REGISTERED=$registered "$here/yardstick_server.sh" "$kestrum" "$cores" "$port" 25000 >"$log" &
    server_waiter=$!
    for _ in $(seq 1 100); do [[ -s $log ]] && break; sleep 0.1; done
    server_pid=$(head -n 1 "$log")
    rm -f "$log"
    wait_for_port "$port"
    run_loads "$name" "$cores" "$server_pid" nap "$port" || true
    stop_server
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
# Kestrum column (what more cores change) and, for a registered column beside its
# unregistered one, over that (what accounts and points cost).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print ""; else printf "%.2f", a / b }'; }
kestrum_columns=() ngircd_column=
for column in "${columns[@]}"; do
  if [[ $column == ngircd* ]]; then ngircd_column=$column; else kestrum_columns+=("$column"); fi
done
first=${kestrum_columns[0]:-}
head="| load |" rule="|---|"
for column in "${columns[@]}"; do head+=" $column |"; rule+="---|"; done
for column in "${kestrum_columns[@]}"; do
  if [[ -n $ngircd_column ]]; then head+=" $column / ngircd |"; rule+="---|"; fi
done
# A registered column beside its unregistered one is compared with that, not with the first.
paired=() others=()
for column in "${kestrum_columns[@]:1}"; do
  if [[ $column == *" registered" && -n ${rates[${column% registered}/${loads[0]}]+set} ]]; then
    paired+=("$column")
  else
    others+=("$column")
  fi
done
for column in "${others[@]}"; do head+=" $column / $first |"; rule+="---|"; done
for column in "${paired[@]}"; do head+=" $column / ${column% registered} |"; rule+="---|"; done
echo
echo "$head"
echo "$rule"
for load in "${loads[@]}"; do
  line="| $load |"
  for column in "${columns[@]}"; do line+=" ${rates[$column/$load]:-failed} |"; done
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
  echo "$line"
done
