#include "vwb/link/sync_record_loading.hpp"

#include <utility>

#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

using namespace vwb_link;
using Loaded = std::expected<std::optional<VwbLinkRecord>, SqliteError>;

constexpr int kSqliteMismatch = 20;

// Runs `sql` with `params` as a single-row query and reads the row with `read`, which
// takes a RowReader and answers the record. No row: none.
template <class Read, class... Params>
Loaded load_row(VwbConnection& connection, std::string_view sql, Read&& read,
                const Params&... params) {
  auto row = connection.first_row(sql, params...);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::nullopt;
  }
  RowReader reader(***row);
  std::expected<VwbLinkRecord, SqliteError> record = read(reader);
  if (auto finished = reader.finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  if (!record) {
    return std::unexpected(std::move(record.error()));
  }
  return std::optional<VwbLinkRecord>(std::move(*record));
}

std::expected<VwbLinkRecord, SqliteError> ok(VwbLinkRecord record) { return record; }

std::optional<ClearPair> clear_of(const std::optional<std::int64_t>& requested,
                                  const std::optional<std::int64_t>& due) {
  if (requested && due) {
    return ClearPair{*requested, *due};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> clamped(const std::optional<std::int64_t>& value) {
  if (!value) {
    return std::nullopt;
  }
  return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

Loaded load_ledger(VwbConnection& connection) {
  return load_row(connection,
                  "SELECT ledger_key, mark_key, (SELECT COUNT(*) FROM backup_owners) FROM "
                  "backup_ledger WHERE id = 1",
                  [](RowReader& row) {
                    Ledger ledger;
                    ledger.ledger_key = row.key16(0);
                    ledger.mark_key = row.key32(1);
                    ledger.owner_count = row.count(2);
                    return ok(std::move(ledger));
                  });
}

Loaded load_owner(VwbConnection& connection, std::int64_t id) {
  return load_row(
      connection,
      "SELECT sync_revision, username_key, owner_key, last_seen_at, created_at, "
      "clear_requested_at, clear_due_at, credential_id, superseded_at FROM backup_owners WHERE "
      "id = ?1",
      [](RowReader& row) {
        Owner owner;
        owner.sync_revision = row.int64(0);
        owner.identity = {row.text(1), row.key32(2)};
        owner.last_seen_at = row.int64(3);
        owner.created_at = row.int64(4);
        owner.clear = clear_of(row.optional_int64(5), row.optional_int64(6));
        owner.credential_id = row.optional_text(7);
        owner.superseded_at = row.optional_int64(8);
        return ok(std::move(owner));
      },
      id);
}

Loaded load_device(VwbConnection& connection, std::int64_t id) {
  return load_row(
      connection,
      "SELECT d.sync_revision, o.username_key, o.owner_key, d.pc_id, d.provided_bytes, "
      "d.online_rate, d.rate_online, d.rate_updated_at, d.storage_seen_at, d.created_at FROM "
      "backup_devices d JOIN backup_owners o ON o.id = d.owner_id WHERE d.id = ?1",
      [](RowReader& row) {
        Device device;
        device.sync_revision = row.int64(0);
        device.identity = {row.text(1), row.key32(2)};
        device.pc_id = row.key16(3);
        device.provided_bytes = row.count(4);
        device.online_rate = row.real(5);
        device.rate_online = row.int64(6) == 1;
        device.rate_updated_at = row.int64(7);
        device.storage_seen_at = row.int64(8);
        device.created_at = row.int64(9);
        return ok(std::move(device));
      },
      id);
}

Loaded load_object(VwbConnection& connection, std::int64_t id) {
  return load_row(
      connection,
      "SELECT b.sync_revision, o.username_key, o.owner_key, b.object_key, b.share_hash, b.pc_id, "
      "b.size_bytes, b.required_count, b.created_at FROM backup_objects b JOIN backup_owners o "
      "ON o.id = b.owner_id WHERE b.id = ?1",
      [](RowReader& row) {
        Object object;
        object.sync_revision = row.int64(0);
        object.identity = {row.text(1), row.key32(2)};
        object.object_key = row.key16(3);
        object.share_hash = row.optional_key32(4);
        object.pc_id = row.key16(5);
        object.size_bytes = row.count(6);
        object.required_count = row.count(7);
        object.created_at = row.int64(8);
        return ok(std::move(object));
      },
      id);
}

Loaded load_fragment(VwbConnection& connection, std::int64_t id) {
  return load_row(
      connection,
      "SELECT f.sync_revision, o.username_key, o.owner_key, b.object_key, f.fragment_index, "
      "h.username_key, h.owner_key, d.pc_id, f.size_bytes, f.merkle_root, f.created_at, "
      "f.last_proved_at, f.pending_proof_block, f.unanswered_disconnects, f.absent_at, "
      "f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN backup_objects b ON b.id "
      "= f.object_id JOIN backup_owners o ON o.id = b.owner_id JOIN backup_devices d ON d.id = "
      "f.device_id JOIN backup_owners h ON h.id = d.owner_id WHERE f.id = ?1",
      [](RowReader& row) -> std::expected<VwbLinkRecord, SqliteError> {
        Fragment fragment;
        fragment.sync_revision = row.int64(0);
        fragment.identity = {row.text(1), row.key32(2)};
        fragment.object_key = row.key16(3);
        const std::int64_t index = row.int64(4);
        fragment.holder = {row.text(5), row.key32(6)};
        fragment.pc_id = row.key16(7);
        fragment.size_bytes = row.count(8);
        fragment.merkle_root = row.key32(9);
        fragment.created_at = row.int64(10);
        fragment.last_proved_at = row.optional_int64(11);
        fragment.pending_proof_block = clamped(row.optional_int64(12));
        fragment.unanswered_disconnects = row.count(13);
        fragment.absent_at = row.optional_int64(14);
        fragment.earned_bytes = row.int64(15);
        fragment.decay_started_at = row.optional_int64(16);
        if (index < 0 || index > 255) {
          return std::unexpected(
              SqliteError::from_sqlite(kSqliteMismatch, "fragment_index out of range"));
        }
        fragment.fragment_index = static_cast<std::uint8_t>(index);
        return fragment;
      },
      id);
}

Loaded load_holder(VwbConnection& connection, std::int64_t rowid) {
  return load_row(
      connection,
      "SELECT h.sync_revision, o.username_key, o.owner_key, h.pc_id, h.share_hash, "
      "h.last_proved_at, h.earned_bytes, h.decay_started_at, h.pc_seen_at FROM "
      "backup_share_holders h JOIN backup_devices d ON d.id = h.device_id JOIN backup_owners o "
      "ON o.id = d.owner_id WHERE h.rowid = ?1",
      [](RowReader& row) {
        Holder holder;
        holder.sync_revision = row.int64(0);
        holder.identity = {row.text(1), row.key32(2)};
        holder.pc_id = row.key16(3);
        holder.share_hash = row.key32(4);
        holder.last_proved_at = row.optional_int64(5);
        holder.earned_bytes = row.int64(6);
        holder.decay_started_at = row.optional_int64(7);
        holder.pc_seen_at = row.int64(8);
        return ok(std::move(holder));
      },
      rowid);
}

Loaded load_decay(VwbConnection& connection, std::int64_t id) {
  return load_row(
      connection,
      "SELECT o.username_key, o.owner_key, c.source_key, c.earned_bytes, c.decay_started_at FROM "
      "backup_contribution_decay c JOIN backup_owners o ON o.id = c.owner_id WHERE c.id = ?1 AND "
      "c.source_key IS NOT NULL",
      [](RowReader& row) {
        Decay decay;
        decay.identity = {row.text(0), row.key32(1)};
        decay.source_key = row.key16(2);
        decay.earned_bytes = row.int64(3);
        decay.decay_started_at = row.int64(4);
        return ok(std::move(decay));
      },
      id);
}

// The owner's identity for the records that name their owner by id; none when it is gone.
std::expected<std::optional<VwbOwnerIdentity>, SqliteError> identity_of(VwbConnection& connection,
                                                                        std::int64_t owner_id) {
  auto identity = owner_identity(connection, owner_id);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  if (!*identity) {
    return std::nullopt;
  }
  return VwbOwnerIdentity{std::move((*identity)->username_key), (*identity)->owner_key};
}

// load_row for the records that name their owner by id (bound as ?1 before `params`):
// `read` takes the owner's identity and the row. An owner that is gone: none.
template <class Read, class... Params>
Loaded load_owned_row(VwbConnection& connection, std::int64_t owner_id, std::string_view sql,
                      Read&& read, const Params&... params) {
  auto identity = identity_of(connection, owner_id);
  if (!identity || !*identity) {
    return identity ? Loaded(std::nullopt) : std::unexpected(std::move(identity.error()));
  }
  return load_row(
      connection, sql, [&](RowReader& row) { return read(std::move(**identity), row); }, owner_id,
      params...);
}

Loaded load_tally(VwbConnection& connection, const record_change::Tally& tally) {
  return load_owned_row(
      connection, tally.owner_id,
      "SELECT accept_bytes, alias_bytes, assist_bytes, restore_bytes, deducted_bytes FROM "
      "backup_owner_tallies WHERE owner_id = ?1 AND server_key = ?2",
      [&](VwbOwnerIdentity identity, RowReader& row) {
        Tally record;
        record.identity = std::move(identity);
        record.server_key = tally.server_key;
        record.accept_bytes = row.int64(0);
        record.alias_bytes = row.int64(1);
        record.assist_bytes = row.int64(2);
        record.restore_bytes = row.int64(3);
        record.deducted_bytes = row.int64(4);
        return ok(std::move(record));
      },
      as_blob(key_bytes(tally.server_key)));
}

Loaded load_catalog(VwbConnection& connection, const record_change::Catalog& catalog) {
  return load_owned_row(
      connection, catalog.owner_id,
      "SELECT revision, body FROM backup_catalogs WHERE owner_id = ?1 AND pc_id = ?2",
      [&](VwbOwnerIdentity identity, RowReader& row) {
        Catalog record;
        record.identity = std::move(identity);
        record.pc_id = catalog.pc_id;
        record.revision = row.count(0);
        record.body = row.bytes(1);
        return ok(std::move(record));
      },
      as_blob(key_bytes(catalog.pc_id)));
}

Loaded load_key_share(VwbConnection& connection, std::int64_t owner_id) {
  return load_owned_row(connection, owner_id,
                        "SELECT revision, share FROM backup_key_shares WHERE owner_id = ?1",
                        [](VwbOwnerIdentity identity, RowReader& row) {
                          KeyShare record;
                          record.identity = std::move(identity);
                          record.revision = row.count(0);
                          record.share = row.bytes(1);
                          return ok(std::move(record));
                        });
}

Loaded load_tombstone(VwbConnection& connection, const record_change::Tombstone& tombstone) {
  auto revision = tombstone_revision(connection, tombstone.kind, tombstone.record_key);
  if (!revision) {
    return std::unexpected(std::move(revision.error()));
  }
  if (!*revision) {
    return std::nullopt;
  }
  return std::optional<VwbLinkRecord>(Tombstone{tombstone.kind, **revision, tombstone.record_key});
}

struct LoadChange {
  VwbConnection& connection;
  Loaded operator()(const record_change::Ledger&) const { return load_ledger(connection); }
  Loaded operator()(const record_change::Owner& c) const { return load_owner(connection, c.id); }
  Loaded operator()(const record_change::Device& c) const { return load_device(connection, c.id); }
  Loaded operator()(const record_change::Object& c) const { return load_object(connection, c.id); }
  Loaded operator()(const record_change::Fragment& c) const {
    return load_fragment(connection, c.id);
  }
  Loaded operator()(const record_change::Holder& c) const {
    return load_holder(connection, c.rowid);
  }
  Loaded operator()(const record_change::Tally& c) const { return load_tally(connection, c); }
  Loaded operator()(const record_change::Decay& c) const { return load_decay(connection, c.id); }
  Loaded operator()(const record_change::Catalog& c) const { return load_catalog(connection, c); }
  Loaded operator()(const record_change::KeyShare& c) const {
    return load_key_share(connection, c.owner_id);
  }
  Loaded operator()(const record_change::Tombstone& c) const {
    return load_tombstone(connection, c);
  }
};

} // namespace

std::expected<std::optional<VwbLinkRecord>, SqliteError>
load_sync_record(VwbConnection& connection, const RecordChange& change) {
  return std::visit(LoadChange{connection}, change);
}

} // namespace kestrum::vwb_records
