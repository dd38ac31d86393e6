#!/usr/bin/env bash
# Serves a fresh data root set up for the load programs (bench/load/kestrum_load and the
# yardsticks in ../shared/tools): unregistered logins at User level, English texts, room for
# many sessions, no per-address or login-rate limits, no chat-flood check (the comparison
# server has no flood limits either, and a sender of M lines in a minute would be muted),
# and a registered channel "bench" with room for every session. Run by hand only.
#
#   bench/load/yardstick_server.sh KESTRUM CORES PORT [SESSIONS]
#
# KESTRUM is the program (build/release/app/kestrum), CORES a taskset list ("0", "0-3"):
# the whole server process starts confined to them, so every thread it makes is too.
# Prints the server's pid on the first line of its standard output, then serves in the
# foreground until interrupted; the data root is removed when it ends.
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 KESTRUM CORES PORT [SESSIONS]" >&2
  exit 2
fi
program=$(realpath "$1")
cores=$2
port=$3
sessions=${4:-25000}
root=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-yardstick-XXXXXX")
trap 'rm -rf "$root"' EXIT
"$program" init --data-dir "$root/data" >/dev/null
sqlite3 "$root/data/main.sqlite" <<SQL
INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES
  ('open_nap_listeners', 1, '{"endpoints":[{"address":"127.0.0.1","port":$port}]}',
   '2026-01-01T00:00:00.000Z', 'yardstick'),
  ('open_nap_runtime', 1, '{"serverFqdn":"bench.example","maxSessions":$sessions,"maxPayload":8192,"loginTimeoutMillis":60000,"combinedQueryRateLimit":null,"protocolLocale":"en","allowUnregistered":true,"commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,"maxConnectionsPerIp":0,"maxNewLoginsPerMinute":0,"chatFloodEnabled":false}',
   '2026-01-01T00:00:00.000Z', 'yardstick'),
  ('server_identity', 1, '{"serverId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}',
   '2026-01-01T00:00:00.000Z', 'yardstick');
INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, member_limit)
  VALUES ('bench', 'load', 0, 1, 0, $(( sessions < 65535 ? sessions : 65535 )));
SQL
ulimit -n "$(ulimit -Hn)"
taskset -c "$cores" "$program" serve --data-root "$root/data" --admin-bind 127.0.0.1:0 \
  2>"$root/server.err" &
pid=$!
echo "$pid"
trap 'kill -INT "$pid" 2>/dev/null; wait "$pid"; rm -rf "$root"' EXIT INT TERM
wait "$pid"
