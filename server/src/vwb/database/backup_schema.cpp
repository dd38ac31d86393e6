#include "vwb/database/backup_schema.hpp"

namespace kestrum {
namespace {

// Nullable columns with a length rule say "IS NULL OR" (or "IS NOT NULL AND") outright:
// a CHECK whose expression is NULL passes, so a bare length(col) = n would let NULL in.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE backup_owners (
  id INTEGER PRIMARY KEY,
  username_key TEXT NOT NULL CHECK (length(username_key) > 0),
  owner_key BLOB NOT NULL CHECK (length(owner_key) = 32),
  accept_bytes INTEGER NOT NULL DEFAULT 0 CHECK (accept_bytes >= 0),
  alias_bytes INTEGER NOT NULL DEFAULT 0 CHECK (alias_bytes >= 0),
  assist_bytes INTEGER NOT NULL DEFAULT 0 CHECK (assist_bytes >= 0),
  restore_bytes INTEGER NOT NULL DEFAULT 0 CHECK (restore_bytes >= 0),
  deducted_bytes INTEGER NOT NULL DEFAULT 0 CHECK (deducted_bytes >= 0),
  last_seen_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (username_key, owner_key)
);
CREATE TABLE backup_devices (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  pc_id BLOB NOT NULL CHECK (length(pc_id) = 16),
  provided_bytes INTEGER NOT NULL CHECK (provided_bytes >= 0),
  online_rate REAL NOT NULL DEFAULT 0 CHECK (online_rate >= 0 AND online_rate <= 1),
  rate_online INTEGER NOT NULL DEFAULT 0 CHECK (rate_online IN (0, 1)),
  rate_updated_at INTEGER NOT NULL CHECK (rate_updated_at >= 0),
  storage_seen_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX backup_devices_owner_pc ON backup_devices (owner_id, pc_id);
CREATE TABLE backup_objects (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  object_key BLOB NOT NULL CHECK (length(object_key) = 16),
  kind TEXT NOT NULL CHECK (kind IN ('private', 'shared')),
  share_hash BLOB CHECK ((kind = 'shared' AND share_hash IS NOT NULL AND length(share_hash) = 32)
                         OR (kind = 'private' AND share_hash IS NULL)),
  pc_id BLOB NOT NULL CHECK (length(pc_id) = 16),
  size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
  required_count INTEGER NOT NULL CHECK (required_count >= 0),
  created_at INTEGER NOT NULL,
  UNIQUE (owner_id, object_key)
);
CREATE INDEX backup_objects_share_hash ON backup_objects (share_hash) WHERE share_hash IS NOT NULL;
CREATE TABLE backup_fragments (
  id INTEGER PRIMARY KEY,
  object_id INTEGER NOT NULL REFERENCES backup_objects (id) ON DELETE CASCADE,
  fragment_index INTEGER NOT NULL CHECK (fragment_index >= 0 AND fragment_index < 255),
  device_id INTEGER NOT NULL REFERENCES backup_devices (id) ON DELETE CASCADE,
  size_bytes INTEGER NOT NULL CHECK (size_bytes > 0),
  merkle_root BLOB NOT NULL CHECK (length(merkle_root) = 32),
  created_at INTEGER NOT NULL,
  last_proved_at INTEGER,
  pending_proof_block INTEGER CHECK (pending_proof_block IS NULL OR pending_proof_block >= 0),
  unanswered_disconnects INTEGER NOT NULL DEFAULT 0 CHECK (unanswered_disconnects >= 0),
  absent_at INTEGER,
  earned_bytes INTEGER NOT NULL CHECK (earned_bytes >= 0),
  decay_started_at INTEGER,
  UNIQUE (object_id, fragment_index)
);
CREATE UNIQUE INDEX backup_fragments_device_root ON backup_fragments (device_id, merkle_root);
CREATE INDEX backup_fragments_absent ON backup_fragments (absent_at) WHERE absent_at IS NOT NULL;
CREATE INDEX backup_fragments_decay ON backup_fragments (device_id) WHERE decay_started_at IS NOT NULL;
CREATE TABLE backup_share_holders (
  share_hash BLOB NOT NULL CHECK (length(share_hash) = 32),
  device_id INTEGER NOT NULL REFERENCES backup_devices (id) ON DELETE CASCADE,
  pc_id BLOB NOT NULL CHECK (length(pc_id) = 16),
  last_proved_at INTEGER,
  earned_bytes INTEGER NOT NULL DEFAULT 0 CHECK (earned_bytes >= 0),
  decay_started_at INTEGER,
  pc_seen_at INTEGER NOT NULL CHECK (pc_seen_at >= 0),
  PRIMARY KEY (share_hash, device_id, pc_id)
);
CREATE INDEX backup_share_holders_device ON backup_share_holders (device_id);
CREATE INDEX backup_share_holders_pc_seen ON backup_share_holders (pc_seen_at);
CREATE INDEX backup_share_holders_decay ON backup_share_holders (device_id) WHERE decay_started_at IS NOT NULL;
CREATE TABLE backup_contribution_decay (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  earned_bytes INTEGER NOT NULL CHECK (earned_bytes > 0),
  decay_started_at INTEGER NOT NULL
);
CREATE INDEX backup_contribution_decay_owner ON backup_contribution_decay (owner_id);
CREATE TABLE backup_catalogs (
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  pc_id BLOB NOT NULL CHECK (length(pc_id) = 16),
  revision INTEGER NOT NULL CHECK (revision > 0),
  body BLOB NOT NULL CHECK (length(body) > 0),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (owner_id, pc_id)
);
CREATE TABLE backup_key_shares (
  owner_id INTEGER PRIMARY KEY REFERENCES backup_owners (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  share BLOB NOT NULL CHECK (length(share) > 0),
  updated_at INTEGER NOT NULL
);
CREATE TABLE backup_ledger (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  ledger_key BLOB NOT NULL CHECK (length(ledger_key) = 16),
  mark_key BLOB NOT NULL CHECK (length(mark_key) = 32),
  created_at INTEGER NOT NULL
);
CREATE TABLE backup_server_fragments (
  id INTEGER PRIMARY KEY,
  object_id INTEGER NOT NULL REFERENCES backup_objects (id) ON DELETE CASCADE,
  fragment_index INTEGER NOT NULL CHECK (fragment_index >= 0 AND fragment_index < 255),
  size_bytes INTEGER NOT NULL CHECK (size_bytes > 0),
  merkle_root BLOB NOT NULL CHECK (length(merkle_root) = 32),
  created_at INTEGER NOT NULL,
  absent_at INTEGER,
  UNIQUE (object_id, fragment_index)
);
CREATE UNIQUE INDEX backup_server_fragments_root ON backup_server_fragments (merkle_root);
CREATE TABLE backup_server_storage (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  online_rate REAL NOT NULL DEFAULT 0 CHECK (online_rate >= 0 AND online_rate <= 1),
  rate_online INTEGER NOT NULL DEFAULT 0 CHECK (rate_online IN (0, 1)),
  rate_updated_at INTEGER NOT NULL CHECK (rate_updated_at >= 0),
  storage_seen_at INTEGER NOT NULL CHECK (storage_seen_at >= 0)
);
)sql";

constexpr std::string_view kStep2 = R"sql(
CREATE TABLE backup_catalog_uploads (
  upload_key BLOB NOT NULL CHECK (length(upload_key) = 16),
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  pc_id BLOB NOT NULL CHECK (length(pc_id) = 16),
  revision INTEGER NOT NULL CHECK (revision > 0),
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  chunk BLOB NOT NULL CHECK (typeof(chunk) = 'blob'),
  received_at INTEGER NOT NULL CHECK (received_at >= 0),
  PRIMARY KEY (upload_key, sequence)
);
CREATE INDEX backup_catalog_uploads_owner ON backup_catalog_uploads (owner_id);
)sql";

constexpr std::string_view kStep3 = R"sql(
ALTER TABLE backup_server_storage ADD COLUMN server_key BLOB
  CHECK (server_key IS NULL OR length(server_key) = 16);
ALTER TABLE backup_server_fragments ADD COLUMN server_key BLOB
  CHECK (server_key IS NULL OR length(server_key) = 16);
CREATE INDEX backup_server_fragments_server ON backup_server_fragments (server_key);
ALTER TABLE backup_owners ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0 CHECK (sync_revision >= 0);
ALTER TABLE backup_devices ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0 CHECK (sync_revision >= 0);
ALTER TABLE backup_objects ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0 CHECK (sync_revision >= 0);
ALTER TABLE backup_fragments ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0 CHECK (sync_revision >= 0);
ALTER TABLE backup_share_holders ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0
  CHECK (sync_revision >= 0);
ALTER TABLE backup_server_fragments ADD COLUMN sync_revision INTEGER NOT NULL DEFAULT 0
  CHECK (sync_revision >= 0);
ALTER TABLE backup_contribution_decay ADD COLUMN source_key BLOB
  CHECK (source_key IS NULL OR length(source_key) = 16);
CREATE UNIQUE INDEX backup_contribution_decay_source ON backup_contribution_decay (owner_id, source_key)
  WHERE source_key IS NOT NULL;
CREATE TABLE backup_owner_tallies (
  owner_id INTEGER NOT NULL REFERENCES backup_owners (id) ON DELETE CASCADE,
  server_key BLOB NOT NULL CHECK (length(server_key) = 16),
  accept_bytes INTEGER NOT NULL DEFAULT 0 CHECK (accept_bytes >= 0),
  alias_bytes INTEGER NOT NULL DEFAULT 0 CHECK (alias_bytes >= 0),
  assist_bytes INTEGER NOT NULL DEFAULT 0 CHECK (assist_bytes >= 0),
  restore_bytes INTEGER NOT NULL DEFAULT 0 CHECK (restore_bytes >= 0),
  deducted_bytes INTEGER NOT NULL DEFAULT 0 CHECK (deducted_bytes >= 0),
  PRIMARY KEY (owner_id, server_key)
);
CREATE TABLE backup_peer_storage (
  server_key BLOB PRIMARY KEY CHECK (length(server_key) = 16),
  online_rate REAL NOT NULL DEFAULT 0 CHECK (online_rate >= 0 AND online_rate <= 1),
  rate_online INTEGER NOT NULL DEFAULT 0 CHECK (rate_online IN (0, 1)),
  rate_updated_at INTEGER NOT NULL CHECK (rate_updated_at >= 0),
  storage_seen_at INTEGER NOT NULL CHECK (storage_seen_at >= 0)
);
CREATE TABLE backup_sync_tombstones (
  kind TEXT NOT NULL
    CHECK (kind IN ('owner', 'device', 'object', 'fragment', 'sfragment', 'holder', 'decay')),
  record_key TEXT NOT NULL CHECK (length(record_key) > 0),
  sync_revision INTEGER NOT NULL CHECK (sync_revision >= 0),
  deleted_at INTEGER NOT NULL CHECK (deleted_at >= 0),
  PRIMARY KEY (kind, record_key)
);
CREATE INDEX backup_sync_tombstones_deleted ON backup_sync_tombstones (deleted_at);
)sql";

constexpr std::string_view kStep4 = R"sql(
ALTER TABLE backup_owners ADD COLUMN clear_requested_at INTEGER;
ALTER TABLE backup_owners ADD COLUMN clear_due_at INTEGER;
ALTER TABLE backup_owners ADD COLUMN credential_id TEXT;
)sql";

constexpr std::string_view kStep5 = R"sql(
ALTER TABLE backup_owners ADD COLUMN superseded_at INTEGER;
)sql";

// The server's fragments go to an owner of its own: "!console-" and the server key in
// hex, its owner key the server key twice, with one device whose pc_id is the key. The
// owner's last-seen time is the storage row's, else the linked storage row's, else the
// newest fragment's; the device copies both times. A fragment that finds its index taken
// stays behind and is reported and dropped by step 7.
constexpr std::string_view kStep6 = R"sql(
INSERT OR IGNORE INTO backup_server_storage (id, rate_updated_at, storage_seen_at)
  VALUES (1, CAST(strftime('%s', 'now') AS INTEGER), CAST(strftime('%s', 'now') AS INTEGER));
UPDATE backup_server_storage SET server_key = randomblob(16) WHERE id = 1 AND server_key IS NULL;
UPDATE backup_server_fragments
  SET server_key = (SELECT server_key FROM backup_server_storage WHERE id = 1)
  WHERE server_key IS NULL;
INSERT OR IGNORE INTO backup_owners (username_key, owner_key, last_seen_at, created_at)
  SELECT '!console-' || lower(hex(f.server_key)), f.server_key || f.server_key,
         COALESCE((SELECT MAX(s.storage_seen_at) FROM backup_server_storage s
                   WHERE s.server_key = f.server_key),
                  (SELECT MAX(p.storage_seen_at) FROM backup_peer_storage p
                   WHERE p.server_key = f.server_key),
                  MAX(f.created_at)),
         MIN(f.created_at)
  FROM backup_server_fragments f GROUP BY f.server_key;
INSERT OR IGNORE INTO backup_devices
    (owner_id, pc_id, provided_bytes, online_rate, rate_online, rate_updated_at,
     storage_seen_at, created_at)
  SELECT o.id, f.server_key, 0, 1, 1, CAST(strftime('%s', 'now') AS INTEGER),
         COALESCE((SELECT MAX(s.storage_seen_at) FROM backup_server_storage s
                   WHERE s.server_key = f.server_key),
                  (SELECT MAX(p.storage_seen_at) FROM backup_peer_storage p
                   WHERE p.server_key = f.server_key),
                  MAX(f.created_at)),
         MIN(f.created_at)
  FROM backup_server_fragments f
  JOIN backup_owners o ON o.username_key = '!console-' || lower(hex(f.server_key))
                      AND o.owner_key = f.server_key || f.server_key
  GROUP BY f.server_key;
INSERT OR IGNORE INTO backup_fragments
    (object_id, fragment_index, device_id, size_bytes, merkle_root, created_at, absent_at,
     sync_revision, earned_bytes)
  SELECT f.object_id, f.fragment_index, d.id, f.size_bytes, f.merkle_root, f.created_at,
         f.absent_at, f.sync_revision, 0
  FROM backup_server_fragments f
  JOIN backup_owners o ON o.username_key = '!console-' || lower(hex(f.server_key))
                      AND o.owner_key = f.server_key || f.server_key
  JOIN backup_devices d ON d.owner_id = o.id AND d.pc_id = f.server_key;
DELETE FROM backup_server_fragments WHERE EXISTS (
  SELECT 1 FROM backup_fragments b
  JOIN backup_devices d ON d.id = b.device_id
  JOIN backup_owners o ON o.id = d.owner_id
  WHERE b.object_id = backup_server_fragments.object_id
    AND b.fragment_index = backup_server_fragments.fragment_index
    AND b.merkle_root = backup_server_fragments.merkle_root
    AND d.pc_id = backup_server_fragments.server_key
    AND o.username_key = '!console-' || lower(hex(backup_server_fragments.server_key)));
DELETE FROM backup_sync_tombstones WHERE kind = 'sfragment';
)sql";

constexpr std::string_view kStep7 = R"sql(
DROP TABLE backup_server_fragments;
DROP TABLE backup_peer_storage;
ALTER TABLE backup_server_storage DROP COLUMN online_rate;
ALTER TABLE backup_server_storage DROP COLUMN rate_online;
ALTER TABLE backup_server_storage DROP COLUMN rate_updated_at;
)sql";

} // namespace

std::string_view vwb_schema_step(int step) noexcept {
  switch (step) {
  case 1:
    return kStep1;
  case 2:
    return kStep2;
  case 3:
    return kStep3;
  case 4:
    return kStep4;
  case 5:
    return kStep5;
  case 6:
    return kStep6;
  case 7:
    return kStep7;
  default:
    return {};
  }
}

} // namespace kestrum
