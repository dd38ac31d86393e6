# Sourced by bench/load/scaling_table.sh: one load run as several load programs started at
# one moment, and whether they were the limit.
#
# run_split_load CORES PROGRAMS -- COMMAND...: starts PROGRAMS copies of COMMAND (a yardstick
# load program, pmpairs or fanout) with BARRIER=1 and NICK_PREFIX=l<i>, copy i under
# `taskset -c` of the i-th core of CORES (round robin), and in COMMAND every word "{i}" replaced by i. Each copy
# says "ready" once its clients are in; when all have, one line goes to every copy's standard
# input at once (a barrier, not a sleep), and each reports its own start_ms= and end_ms=.
# Prints every copy's last line, then one line
#   split: N programs, W work in S s: R/s load_cpu=C1,C2.. (busy|saturated)
# with W the sum of the copies' work (messages or deliveries), S the span from the first
# start to the last end, R = W / S, and C the CPU each load core spent over the span, in
# cores. A core at 0.9 or more is saturated: the figure then measures the load programs, not
# the server. SPLIT_WATCH_PIDS (space-separated pids, the servers, or PID/task/TID for one
# thread of a server) adds " watched_cpu=.." to that line: the CPU of each over the span,
# in cores. SPLIT_WATCH_CORES (a taskset list, the server's cores) adds " cores_busy=..":
# how busy each of those cores was over the span, in cores, whoever ran there (read from
# /proc/stat), so that a process of someone else's on the server's cores shows as the gap
# between the cores and the server's own threads. SPLIT_SETTLE_SECONDS waits that
# long between the last "ready" and the start (linked servers pass each login on).

# The cores of a taskset list ("9-10", "9,11", "4") one by one.
expand_cores() {
  local part from to
  local -a parts
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    from=${part%-*} to=${part#*-}
    seq "$from" "$to"
  done
}

# The busy and the total clock ticks of each of the cores CORES (a taskset list) so far, as
# "busy:total" words in the list's order, from /proc/stat (idle and I/O wait are not busy).
core_ticks() {
  local -A wanted=()
  local core name rest
  local -a fields words=()
  for core in $(expand_cores "$1"); do wanted[cpu$core]=1; done
  while read -r name rest; do
    [[ -n ${wanted[$name]:-} ]] || continue
    read -r -a fields <<<"$rest"
    local total=0 field
    for field in "${fields[@]:0:8}"; do total=$((total + field)); done
    words+=("$((total - fields[3] - fields[4])):$total")
  done </proc/stat
  echo "${words[*]}"
}

# utime + stime of a process in clock ticks, read without a fork; empty once it is gone.
process_ticks() {
  local stat rest
  local -a fields
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 0
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  # After the name: state is field 3, utime 14 and stime 15.
  echo $((fields[11] + fields[12]))
}

run_split_load() {
  local cores=$1 count=$2
  shift 3 # CORES PROGRAMS --
  local dir i
  dir=$(mktemp -d)
  local -a core_list pids waiters first_ticks words
  mapfile -t core_list < <(expand_cores "$cores")
  for ((i = 0; i < count; i++)); do
    mkfifo "$dir/in$i"
    words=("${@//\{i\}/$i}")
    # The FIFO is opened read-write so that the copy's open does not wait for a writer. The
    # subshell waits for the copy and then writes what its child used, from the kernel's own
    # count (bash's `times`).
    (
      BARRIER=1 NICK_PREFIX="l$i" taskset -c "${core_list[i % ${#core_list[@]}]}" \
        "${words[@]}" <>"$dir/in$i" >"$dir/out$i" 2>&1 &
      echo $! >"$dir/pid$i"
      wait $! || true
      times >"$dir/times$i"
    ) &
    waiters+=($!)
  done
  for ((i = 0; i < count; i++)); do
    until [[ -s $dir/pid$i ]]; do sleep 0.001; done
    pids+=("$(<"$dir/pid$i")")
  done
  # Every copy ready, or one ended without getting there.
  local ready gone
  for ((;;)); do
    ready=0 gone=0
    for ((i = 0; i < count; i++)); do
      if grep -q '^ready$' "$dir/out$i" 2>/dev/null; then ((ready += 1)); fi
      if ! kill -0 "${pids[i]}" 2>/dev/null; then ((gone += 1)); fi
    done
    if ((ready + gone >= count)); then break; fi
    sleep 0.005
  done
  sleep "${SPLIT_SETTLE_SECONDS:-0}"
  local -a handles watched watched_before=() watched_after=()
  read -r -a watched <<<"${SPLIT_WATCH_PIDS:-}"
  # Read-write, so that the open never waits, even for a copy that has ended.
  for ((i = 0; i < count; i++)); do exec {handle}<>"$dir/in$i"; handles+=("$handle"); done
  for pid in "${watched[@]}"; do watched_before+=("$(process_ticks "$pid")"); done
  local cores_before='' cores_after=''
  if [[ -n ${SPLIT_WATCH_CORES:-} ]]; then cores_before=$(core_ticks "$SPLIT_WATCH_CORES"); fi
  for ((i = 0; i < count; i++)); do
    first_ticks[i]=$(process_ticks "${pids[i]}")
    echo go >&"${handles[i]}"
  done
  wait "${waiters[@]}" 2>/dev/null || true
  for pid in "${watched[@]}"; do watched_after+=("$(process_ticks "$pid")"); done
  if [[ -n ${SPLIT_WATCH_CORES:-} ]]; then cores_after=$(core_ticks "$SPLIT_WATCH_CORES"); fi
  for handle in "${handles[@]}"; do exec {handle}>&-; done
  local hz
  hz=$(getconf CLK_TCK)
  local -a per_core=()
  for ((i = 0; i < count; i++)); do
    tail -n 1 "$dir/out$i"
    local core=$((i % ${#core_list[@]}))
    # The second line of `times`: the children's user and system time, as 1m2.345s.
    local used
    used=$(awk -v hz="$hz" 'NR == 2 { t = 0; for (f = 1; f <= 2; f++) { split($f, p, /[ms]/); t += p[1] * 60 + p[2] }
                                      printf "%d", t * hz + 0.5 }' "$dir/times$i")
    per_core[core]=$((${per_core[core]:-0} + ${used:-0} - ${first_ticks[i]:-0}))
  done
  local cpu_list watched_list=
  cpu_list=$(IFS=,; echo "${per_core[*]}")
  for ((i = 0; i < ${#watched[@]}; i++)); do
    watched_list+="${watched_list:+,}$((${watched_after[i]:-0} - ${watched_before[i]:-0}))"
  done
  cat "$dir"/out* | awk -v hz="$hz" -v cores="$cpu_list" -v programs="$count" -v watched="$watched_list" \
    -v cores_before="$cores_before" -v cores_after="$cores_after" '
    / start_ms=/ {
      work = ""
      for (f = 1; f <= NF; f++) {
        if ($f ~ /^deliveries=/) work = substr($f, 12)
        if ($f ~ /^start_ms=/) start = substr($f, 10)
        if ($f ~ /^end_ms=/) end = substr($f, 8)
      }
      if (work == "") for (f = 1; f < NF; f++) if ($(f + 1) == "of") { work = $f; break }
      total += work
      if (first == "" || start < first) first = start
      if (end > last) last = end
      ended++
    }
    END {
      if (ended < programs || last <= first) { print "split: failed"; exit }
      span = (last - first) / 1000
      n = split(cores, ticks, ",")
      list = ""; verdict = "busy"
      for (c = 1; c <= n; c++) {
        busy = ticks[c] / hz / span
        list = list (c > 1 ? "," : "") sprintf("%.2f", busy)
        if (busy >= 0.9) verdict = "saturated"
      }
      printf "split: %d programs, %d work in %.3f s: %.0f/s load_cpu=%s %s",
             programs, total, span, total / span, list, verdict
      if (watched != "") {
        n = split(watched, ticks, ",")
        printf " watched_cpu="
        for (c = 1; c <= n; c++) printf "%s%.2f", (c > 1 ? "," : ""), ticks[c] / hz / span
      }
      if (cores_after != "") {
        n = split(cores_before, before, " ")
        split(cores_after, after, " ")
        printf " cores_busy="
        for (c = 1; c <= n; c++) {
          split(before[c], b, ":"); split(after[c], a, ":")
          printf "%s%.2f", (c > 1 ? "," : ""), (a[2] > b[2] ? (a[1] - b[1]) / (a[2] - b[2]) : 0)
        }
      }
      printf "\n"
    }'
  rm -rf "$dir"
}
