#!/usr/bin/env bash
# Private messages between pairs whose two sides are on two linked servers, against the same
# pairs on one server: what a link hop costs beside a local delivery. Run by hand, holding
# the measuring lock:
#
#   PMPAIRS_SOURCE=pmpairs.cpp bench/measure bench/load/linked_pairs.sh KESTRUM_LOAD KESTRUM PAIRS MESSAGES
#
# KESTRUM_LOAD is bench/load's kestrum_load (its mode serve starts the servers: with
# --linked on two, linked over a pinned TLS link, as its linked runs have them), KESTRUM the
# server program (an optimised build). Environment: ONE_CORES (default 11-12) the one
# server's cores, LINKED_CORES (default "11-12/13-14") the two linked servers', LOAD_CORES
# (default 9-10), LOAD_PROGRAMS (default: one per load core), PMPAIRS_SOURCE (required:
# the source of the pmpairs yardstick, which is compiled here with one change), RUNS
# (default 1) runs of each, one-server and linked alternately. Each run is the yardstick
# pmpairs as several programs started at one moment (bench/load/split_load.sh), the PAIRS pairs shared out among them, each side sending
# MESSAGES with 16 in flight; in a linked run client 2k logs in on the first server and
# 2k + 1 on the second, so every message crosses the link. Prints one line a run: the rate,
# each server's CPU in cores over the messages, the load cores' CPU; then the medians and
# their ratio.
set -euo pipefail
if (($# != 4)); then
  echo "usage: $0 KESTRUM_LOAD KESTRUM PAIRS MESSAGES" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
load_tool=$(realpath "$1")
kestrum=$(realpath "$2")
pairs=$3
messages=$4
one_cores=${ONE_CORES:-11-12}
linked_cores=${LINKED_CORES:-11-12/13-14}
load_cores=${LOAD_CORES:-9-10}
runs=${RUNS:-1}
# shellcheck source=bench/load/split_load.sh
source "$here/split_load.sh"
programs=${LOAD_PROGRAMS:-$(expand_cores "$load_cores" | wc -l)}
if [[ -z ${PMPAIRS_SOURCE:-} ]]; then
  echo "$0: PMPAIRS_SOURCE names the pmpairs yardstick's source (pmpairs.cpp)" >&2
  exit 2
fi
pm_source=$(realpath "$PMPAIRS_SOURCE")
work=$(mktemp -d)
server_waiter=
stop_servers() {
  if [[ -n $server_waiter ]]; then
    exec {serve_in}>&-
    wait "$server_waiter" 2>/dev/null || true
  fi
  server_waiter=
}
trap 'stop_servers; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"

# The yardstick with one change: with PORT2 set, odd clients connect to that port.
sed -e 's|if (connect(c.fd, reinterpret_cast<sockaddr\*>(&a), sizeof a) != 0)|sockaddr_in to = a;\n    if (i % 2 == 1 \&\& getenv("PORT2")) to.sin_port = htons(atoi(getenv("PORT2")));\n    if (connect(c.fd, reinterpret_cast<sockaddr*>(\&to), sizeof to) != 0)|' \
  "$pm_source" >"$work/pmpairs.cpp"
if ! grep -q 'getenv("PORT2")' "$work/pmpairs.cpp"; then
  echo "cannot point the odd clients of $pm_source at a second server" >&2
  exit 1
fi
g++ -std=c++20 -O2 -o "$work/pmpairs" "$work/pmpairs.cpp"

# run_once on|off: one run; prints its line and keeps its rate in $rate.
run_once() {
  local linked=$1 cores
  cores=$([[ $linked == on ]] && echo "$linked_cores" || echo "$one_cores")
  mkfifo "$work/serve_in"
  taskset -c "$load_cores" "$load_tool" --mode serve --connections $((2 * pairs)) --serve "$kestrum" \
    --linked "$linked" --serve-cores "$cores" <"$work/serve_in" >"$work/serve_out" 2>&1 &
  server_waiter=$!
  exec {serve_in}>"$work/serve_in"
  rm -f "$work/serve_in"
  for _ in $(seq 1 900); do
    grep -q '^serving ' "$work/serve_out" && break
    if ! kill -0 "$server_waiter" 2>/dev/null; then cat "$work/serve_out" >&2; return 1; fi
    sleep 0.1
  done
  local line port pid linked_port= linked_pid=
  line=$(grep '^serving ' "$work/serve_out")
  port=$(sed -E 's/.* port=([0-9]+).*/\1/' <<<"$line")
  pid=$(sed -E 's/.* pid=([0-9]+).*/\1/' <<<"$line")
  if [[ $linked == on ]]; then
    linked_port=$(sed -E 's/.*linked_port=([0-9]+).*/\1/' <<<"$line")
    linked_pid=$(sed -E 's/.*linked_pid=([0-9]+).*/\1/' <<<"$line")
  fi
  # Every user's record reaches the other server before the first message: SETTLE_SECONDS
  # (default 3) between the last login and the common start. The servers' CPU is read over
  # the messages alone.
  local output
  if [[ -n $linked_port ]]; then export PORT2=$linked_port; else unset PORT2; fi
  output=$(SPLIT_SETTLE_SECONDS=${SETTLE_SECONDS:-3} \
    SPLIT_WATCH_PIDS="$pid $linked_pid" run_split_load "$load_cores" "$programs" -- \
    "$work/pmpairs" nap 127.0.0.1 "$port" $((pairs / programs)) "$messages" 16 2>&1) || true
  stop_servers
  local summary
  summary=$(grep '^split: ' <<<"$output" || echo "split: failed")
  rate=$(sed -nE 's/^split: .*: ([0-9]+)\/s .*/\1/p' <<<"$summary")
  # The servers' CPU over the messages, in cores (watched_cpu), then the load cores'.
  printf 'linked=%-3s cores=%-11s rate=%-9s %s\n' "$linked" "$cores" "${rate:-failed}" \
    "${summary#* load_cpu=}"
  if [[ -z $rate ]]; then echo "$output" >&2; fi
}

one=() two=()
for ((run = 0; run < runs; run++)); do
  run_once off; one+=("${rate:-}")
  run_once on; two+=("${rate:-}")
done
median() { printf '%s\n' "$@" | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
m1=$(median "${one[@]}") m2=$(median "${two[@]}")
echo "median one server ($one_cores): ${m1:-failed}; linked ($linked_cores): ${m2:-failed};" \
  "linked / one: $(awk -v a="${m2:-0}" -v b="${m1:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
