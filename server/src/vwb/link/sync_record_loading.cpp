/*
 * Turns a change reference into the full record by reading the row it points at. std::visit picks
 * the loader for the kind of change, the loader runs its query, and read_fields fills members from
 * consecutive columns, so a SELECT list and the members read must agree in order. Some loaders
 * reach the owner by a join; tallies, catalogs and key shares look it up first. Either way a
 * missing row or owner gives an empty answer, kept apart from an error.
 */
#include "vwb/link/sync_record_loading.hpp"

#include <utility>

#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

using namespace vwb_link;
using Loaded = std::expected<std::optional<VwbLinkRecord>, SqliteError>;

// SQLite's result code for a type mismatch, borrowed for a fragment index that does not fit its
// byte.
constexpr int kSqliteMismatch = 20;

// Runs `sql` with `params` as a single-row query and reads the row with `read`, which
// takes a RowReader and answers the record. No row: none.
template <class Read, class... Params>
Loaded load_row(VwbConnection& connection, std::string_view sql, Read&& read,
                const Params&... params) {
  // Three layers are peeled off in order: the outer error comes from the query, an empty optional
  // means no row, and the innermost expected holds the record or the error that read returned.
  // Each may be dereferenced only once the one around it holds a value.
  auto loaded = read_first_row(connection, sql, read, params...);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  if (!*loaded) {
    return std::nullopt;
  }
  std::expected<VwbLinkRecord, SqliteError>& record = **loaded;
  if (!record) {
    return std::unexpected(std::move(record.error()));
  }
  return std::optional<VwbLinkRecord>(std::move(*record));
}

// Gives the read lambdas the return type load_row expects; a plain Ledger or Tally converts to
// VwbLinkRecord on the way in.
std::expected<VwbLinkRecord, SqliteError> ok(VwbLinkRecord record) { return record; }

// Keeps an absent value apart from 0 and maps -5 to 0. A bare cast would turn -1 into
// 18446744073709551615.
std::optional<std::uint64_t> clamped(const std::optional<std::int64_t>& value) {
  if (!value) {
    return std::nullopt;
  }
  return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

// One field read from `column` by the read its type names (an unsigned count or a pending
// block below 0 reads as 0); answers how many columns it took.
int read_field(RowReader& row, int column, std::int64_t& field) {
  field = row.int64(column);
  return 1;
}
int read_field(RowReader& row, int column, std::optional<std::int64_t>& field) {
  field = row.optional_int64(column);
  return 1;
}
int read_field(RowReader& row, int column, std::uint64_t& field) {
  field = row.count(column);
  return 1;
}
int read_field(RowReader& row, int column, std::optional<std::uint64_t>& field) {
  field = clamped(row.optional_int64(column));
  return 1;
}
int read_field(RowReader& row, int column, double& field) {
  field = row.real(column);
  return 1;
}
int read_field(RowReader& row, int column, std::optional<std::string>& field) {
  field = row.optional_text(column);
  return 1;
}
int read_field(RowReader& row, int column, BackupKey16& field) {
  field = row.key16(column);
  return 1;
}
int read_field(RowReader& row, int column, BackupKey32& field) {
  field = row.key32(column);
  return 1;
}
int read_field(RowReader& row, int column, std::optional<BackupKey32>& field) {
  field = row.optional_key32(column);
  return 1;
}
// Stored as 1 when it stands.
int read_field(RowReader& row, int column, bool& field) {
  field = row.int64(column) == 1;
  return 1;
}
// An owner's identity: its username key, then its owner key.
int read_field(RowReader& row, int column, VwbOwnerIdentity& field) {
  // The answer of 2 moves the caller past both columns; a 1 here would make the next member read
  // the owner key.
  field = {row.text(column), row.key32(column + 1)};
  return 2;
}
// A clear request: its request time, then its due time; none unless both stand.
int read_field(RowReader& row, int column, std::optional<VwbClearRequest>& field) {
  field = clear_request_of(row.optional_int64(column), row.optional_int64(column + 1));
  return 2;
}

// `fields` read in order from consecutive columns, the first at `first`.
template <class... Fields>
void read_fields(RowReader& row, int first, Fields&... fields) {
  // The comma fold runs left to right and adds each overload's answer before the next read. For an
  // owner, sync_revision is column 0, identity 1 and 2, last_seen_at 3, created_at 4, clear 5 and
  // 6, credential_id 7 and superseded_at 8.
  int column = first;
  ((column += read_field(row, column, fields)), ...);
}

// The record of the first row of `sql` with `params`, whose columns are the `Fields` of a
// `Record` in order.
template <class Record, auto... Fields, class... Params>
Loaded load_fields(VwbConnection& connection, std::string_view sql, const Params&... params) {
  return load_row(
      connection, sql,
      [](RowReader& row) {
        // The member's declared type alone picks the read_field overload, so changing a type in
        // the record changes how its column is read, and a type without an overload does not
        // compile.
        Record record;
        read_fields(row, 0, (record.*Fields)...);
        return ok(std::move(record));
      },
      params...);
}

// The ledger is one fixed row, so no id is passed in. The owner count is computed by the subquery
// during the load, not stored with the row.
Loaded load_ledger(VwbConnection& connection) {
  return load_fields<Ledger, &Ledger::ledger_key, &Ledger::mark_key, &Ledger::owner_count>(
      connection, "SELECT ledger_key, mark_key, (SELECT COUNT(*) FROM backup_owners) FROM "
                  "backup_ledger WHERE id = 1");
}

// Seven members take nine columns, because identity and clear span two each. A column added to the
// SELECT needs its member at the same position in the template list.
Loaded load_owner(VwbConnection& connection, std::int64_t id) {
  return load_fields<Owner, &Owner::sync_revision, &Owner::identity, &Owner::last_seen_at,
                     &Owner::created_at, &Owner::clear, &Owner::credential_id,
                     &Owner::superseded_at>(
      connection,
      "SELECT sync_revision, username_key, owner_key, last_seen_at, created_at, "
      "clear_requested_at, clear_due_at, credential_id, superseded_at FROM backup_owners WHERE "
      "id = ?1",
      id);
}

Loaded load_device(VwbConnection& connection, std::int64_t id) {
  return load_fields<Device, &Device::sync_revision, &Device::identity, &Device::pc_id,
                     &Device::provided_bytes, &Device::online_rate, &Device::rate_online,
                     &Device::rate_updated_at, &Device::storage_seen_at, &Device::created_at>(
      connection,
      "SELECT d.sync_revision, o.username_key, o.owner_key, d.pc_id, d.provided_bytes, "
      "d.online_rate, d.rate_online, d.rate_updated_at, d.storage_seen_at, d.created_at FROM "
      "backup_devices d JOIN backup_owners o ON o.id = d.owner_id WHERE d.id = ?1",
      id);
}

Loaded load_object(VwbConnection& connection, std::int64_t id) {
  return load_fields<Object, &Object::sync_revision, &Object::identity, &Object::object_key,
                     &Object::share_hash, &Object::pc_id, &Object::size_bytes,
                     &Object::required_count, &Object::created_at>(
      connection,
      "SELECT b.sync_revision, o.username_key, o.owner_key, b.object_key, b.share_hash, b.pc_id, "
      "b.size_bytes, b.required_count, b.created_at FROM backup_objects b JOIN backup_owners o "
      "ON o.id = b.owner_id WHERE b.id = ?1",
      id);
}

// Two owners meet in this row: o owns the object and fills identity, while h owns the device that
// keeps the fragment and fills holder. If one of the joined rows is missing there is no result
// row, so the answer is none.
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
        read_fields(row, 0, fragment.sync_revision, fragment.identity, fragment.object_key);
        // Column 4 is read by hand because the value ends up in a byte and no read_field overload
        // takes one. The call before it used columns 0 to 3, identity taking two, and the next
        // starts at 5.
        const std::int64_t index = row.int64(4);
        read_fields(row, 5, fragment.holder, fragment.pc_id, fragment.size_bytes,
                    fragment.merkle_root, fragment.created_at, fragment.last_proved_at,
                    fragment.pending_proof_block, fragment.unanswered_disconnects,
                    fragment.absent_at, fragment.earned_bytes, fragment.decay_started_at);
        // Checked before the cast, which would turn 256 into 0 and give this fragment another
        // one's index.
        if (index < 0 || index > 255) {
          return std::unexpected(
              SqliteError::from_sqlite(kSqliteMismatch, "fragment_index out of range"));
        }
        fragment.fragment_index = static_cast<std::uint8_t>(index);
        return fragment;
      },
      id);
}

// Found by rowid, not by an id column. The identity is that of the device's owner, reached through
// device_id, while pc_id comes from the holder row itself.
Loaded load_holder(VwbConnection& connection, std::int64_t rowid) {
  return load_fields<Holder, &Holder::sync_revision, &Holder::identity, &Holder::pc_id,
                     &Holder::share_hash, &Holder::last_proved_at, &Holder::earned_bytes,
                     &Holder::decay_started_at, &Holder::pc_seen_at>(
      connection,
      "SELECT h.sync_revision, o.username_key, o.owner_key, h.pc_id, h.share_hash, "
      "h.last_proved_at, h.earned_bytes, h.decay_started_at, h.pc_seen_at FROM "
      "backup_share_holders h JOIN backup_devices d ON d.id = h.device_id JOIN backup_owners o "
      "ON o.id = d.owner_id WHERE h.rowid = ?1",
      rowid);
}

// No sync_revision is read, as a decay record has none. The test on source_key sits in the WHERE
// clause, so a row without one is not found and never reaches the key read.
Loaded load_decay(VwbConnection& connection, std::int64_t id) {
  return load_fields<Decay, &Decay::identity, &Decay::source_key, &Decay::earned_bytes,
                     &Decay::decay_started_at>(
      connection,
      "SELECT o.username_key, o.owner_key, c.source_key, c.earned_bytes, c.decay_started_at FROM "
      "backup_contribution_decay c JOIN backup_owners o ON o.id = c.owner_id WHERE c.id = ?1 AND "
      "c.source_key IS NOT NULL",
      id);
}

// load_row for the records that name their owner by id (bound as ?1 before `params`):
// `read` takes the owner's identity and the row. An owner that is gone: none.
template <class Read, class... Params>
Loaded load_owned_row(VwbConnection& connection, std::int64_t owner_id, std::string_view sql,
                      Read&& read, const Params&... params) {
  auto identity = owner_identity(connection, owner_id);
  if (!identity || !*identity) {
    // A lookup that worked but found no owner is a plain none; a failed lookup passes its error
    // on.
    return identity ? Loaded(std::nullopt) : std::unexpected(std::move(identity.error()));
  }
  // The identity is moved into read, so the lambda can serve one call only, which the single-row
  // query keeps to. owner_id takes ?1, and the first of params becomes ?2.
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
        // The row is selected by this key, so it is copied from the change instead of being read
        // back.
        record.server_key = tally.server_key;
        read_fields(row, 0, record.accept_bytes, record.alias_bytes, record.assist_bytes,
                    record.restore_bytes, record.deducted_bytes);
        return ok(std::move(record));
      },
      as_blob(key_bytes(tally.server_key)));
}

// The identity comes from the owner lookup, pc_id from the change, and just revision and body from
// the row, at columns 0 and 1.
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

// Only the revision comes from the database; kind and record_key are handed back as the change
// gave them. The lookup doubles as the test that the tombstone is still stored.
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

// std::visit requires a call for each alternative of RecordChange, so a new kind of change fails
// to compile until it has a loader here. The struct borrows the connection for the length of one
// visit.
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
