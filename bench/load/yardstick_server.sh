#!/usr/bin/env bash
# Serves a fresh data root set up for the load programs (bench/load/kestrum_load and the
# yardsticks pmpairs and fanout): unregistered logins at User level, English texts, room for
# many sessions, no per-address or login-rate limits, no chat-flood check (the comparison
# server has no flood limits either, and a sender of M lines in a minute would be muted),
# and registered channels "bench", "bench0" .. "bench<CHANNELS - 1>" (CHANNELS defaults to
# 16), each with room for every session. Run by hand only.
#
#   [REGISTERED=1] [NICK_PREFIXES="l0 l1"] [CHANNELS=N] bench/load/yardstick_server.sh KESTRUM CORES PORT [SESSIONS]
#
# REGISTERED=1 also registers, at User level with the password "secret", every name the
# yardsticks log in with at the sizes the scaling table runs (pm0-pm1999, frecv0-frecv400
# and fsend0-fsend400), each behind every prefix of NICK_PREFIXES (the load programs'
# NICK_PREFIX; by default none), with the points economy as a fresh data root has it (on): their
# logins then verify a password and their lines earn points. Every row holds the same
# Argon2id hash, made once; logins wait on that hash, so the login timeout is raised to
# five minutes.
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
registered=${REGISTERED:-0}
channels=${CHANNELS:-16}
limit=$(( sessions < 65535 ? sessions : 65535 ))
channel_rows="('bench', 'load', 0, 1, 0, $limit)"
for ((i = 0; i < channels; i++)); do channel_rows+=", ('bench$i', 'load', 0, 1, $((i + 1)), $limit)"; done
prefix_rows="SELECT '' AS prefix"
for prefix in ${NICK_PREFIXES:-}; do prefix_rows+=" UNION ALL SELECT '$prefix'"; done
login_timeout_ms=60000
if [[ $registered == 1 ]]; then login_timeout_ms=300000; fi
root=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-yardstick-XXXXXX")
trap 'rm -rf "$root"' EXIT
"$program" init --data-dir "$root/data" >/dev/null
sqlite3 "$root/data/main.sqlite" <<SQL
INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES
  ('open_nap_listeners', 1, '{"endpoints":[{"address":"127.0.0.1","port":$port}]}',
   '2026-01-01T00:00:00.000Z', 'yardstick'),
  ('open_nap_runtime', 1, '{"serverFqdn":"bench.example","maxSessions":$sessions,"maxPayload":8192,"loginTimeoutMillis":$login_timeout_ms,"combinedQueryRateLimit":null,"protocolLocale":"en","allowUnregistered":true,"commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,"maxConnectionsPerIp":0,"maxNewLoginsPerMinute":0,"chatFloodEnabled":false}',
   '2026-01-01T00:00:00.000Z', 'yardstick'),
  ('server_identity', 1, '{"serverId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}',
   '2026-01-01T00:00:00.000Z', 'yardstick');
INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, member_limit)
  VALUES $channel_rows;
SQL
if [[ $registered == 1 ]]; then
  # The Argon2id hash (the store's parameters) of "secret" with the salt "kestrum-yardsalt",
  # made once by libargon2's argon2id_hash_encoded. The rows are those the account store
  # writes for a new account; no sealed copy of the password, which only a link's sync reads.
  hash='$argon2id$v=19$m=19456,t=2,p=1$a2VzdHJ1bS15YXJkc2FsdA$OR33NSTlUa6wSI2HoC1/jB6kjDQLLYAICh44p4l5658'
  sqlite3 "$root/data/main.sqlite" <<SQL
CREATE TEMP TABLE bench_accounts (id BLOB PRIMARY KEY, name TEXT NOT NULL);
CREATE TEMP TABLE bench_prefixes AS $prefix_rows;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO bench_accounts SELECT randomblob(16), prefix || 'pm' || i FROM n, bench_prefixes;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO bench_accounts SELECT randomblob(16), prefix || kind || i FROM n, bench_prefixes,
  (SELECT 'frecv' AS kind UNION ALL SELECT 'fsend');
BEGIN;
INSERT INTO users (id, username, username_key, username_key_version, password_hash,
  password_kind, level, enabled, created_at, updated_at, created_by)
  SELECT id, name, lower(name), 1, '$hash', 'normal', 1, 1, unixepoch(), unixepoch(), 'yardstick'
  FROM bench_accounts;
INSERT INTO user_state (user_id, generic_wallop_preference)
  SELECT id, 'visible' FROM bench_accounts;
INSERT INTO user_link_sync (user_id, downloads, uploads, last_seen, state_bits, created,
  created_by, last_set_by)
  SELECT id, 0, 0, unixepoch(), 0, unixepoch(), 'yardstick', 'yardstick' FROM bench_accounts;
INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM bench_accounts;
INSERT INTO point_accounts (user_id, balance, updated_at)
  SELECT id, json_extract(json_value, '\$.initialGrant'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  FROM bench_accounts, app_settings WHERE section = 'points';
COMMIT;
SQL
fi
ulimit -n "$(ulimit -Hn)"
taskset -c "$cores" "$program" serve --data-root "$root/data" --admin-bind 127.0.0.1:0 \
  2>"$root/server.err" &
pid=$!
echo "$pid"
# The server may have ended already (the scaling table stops it by its pid): the trap runs
# under errexit, so neither the kill nor the wait may end it before the removal.
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" || true; rm -rf "$root"' EXIT INT TERM
wait "$pid"
