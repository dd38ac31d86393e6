#!/usr/bin/env bash
# Serves a fresh data root set up for the load programs (bench/load/kestrum_load and the
# yardsticks in ../shared/tools): unregistered logins at User level, English texts, room for
# many sessions, no per-address or login-rate limits, no chat-flood check (the comparison
# server has no flood limits either, and a sender of M lines in a minute would be muted),
# and a registered channel "bench" with room for every session. Run by hand only.
#
#   bench/load/yardstick_server.sh KESTRUM CORES PORT [SESSIONS] [SENDERS]
#
# KESTRUM is the program (build/release/app/kestrum), CORES a taskset list ("0", "0-3"):
# the whole server process starts confined to them, so every thread it makes is too.
# SENDERS "unregistered" (the default) or "registered": then the yardsticks' senders
# (pmpairs' "pm0".."pmS-1", fanout's "fsend1".."fsendS") log in to accounts of their
# own with the yardsticks' password, and points stay at a fresh data root's default (on,
# a credit per channel line). Their stored hash is a cheap Argon2id one, so that logging
# in thousands of them measures the chat, not the hashing.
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
senders=${5:-unregistered}
case $senders in
unregistered | registered) ;;
*)
  echo "SENDERS is unregistered or registered, not $senders" >&2
  exit 2
  ;;
esac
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
if [[ $senders == registered ]]; then
  # Argon2id of "secret" (the yardsticks' password) at 64 KiB and one pass.
  hash='$argon2id$v=19$m=64,t=1,p=1$eWFyZHN0aWNrLXNhbHQxNg$KBwYB+6GfYvAGEdvnLjXFV25LIu03pz771J1V89cX6k'
  sqlite3 "$root/data/main.sqlite" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $sessions),
names(name) AS (SELECT 'pm' || i FROM n WHERE i < $sessions UNION ALL
                SELECT 'fsend' || i FROM n WHERE i > 0)
INSERT INTO users (id, username, username_key, username_key_version, password_hash,
                   password_kind, level, enabled, created_at, updated_at, created_by)
  SELECT randomblob(16), name, name, 1, '$hash', 'normal', 1, 1, unixepoch(), unixepoch(),
         'yardstick' FROM names;
INSERT INTO user_state (user_id, generic_wallop_preference)
  SELECT id, 'visible' FROM users WHERE created_by = 'yardstick';
SQL
fi
ulimit -n "$(ulimit -Hn)"
taskset -c "$cores" "$program" serve --data-root "$root/data" --admin-bind 127.0.0.1:0 \
  2>"$root/server.err" &
pid=$!
echo "$pid"
trap 'kill -INT "$pid" 2>/dev/null; wait "$pid"; rm -rf "$root"' EXIT INT TERM
wait "$pid"
