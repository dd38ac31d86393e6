/*
 * Merges one registry record received from a linked server into the local SQLite tables, inside
 * the caller's RecordTransaction. apply_link_record picks a merge routine by variant; records
 * other than the ledger name their owner by identity, which is resolved to a local row id first. A
 * tombstone can hold a record back, and sync revisions, with tie-breaks on further fields, decide
 * whether the received or the stored version stands. Losing, stale or unresolvable records yield
 * an unchanged ApplyOutcome, not an error, so errors mean that SQLite or row reading failed. The
 * remaining functions are lookups and comparisons shared with other callers.
 */
#include "vwb/link/link_record_apply.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "persistence/accounts/online_rate.hpp"
#include "vwb/link/link_fields.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/sync_record_loading.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

using namespace vwb_link;
using Applied = std::expected<ApplyOutcome, SqliteError>;

// Fails the enclosing function with the error of `expr` (an std::expected).
#define KESTRUM_APPLY_TRY(name, expr)                                                              \
  auto name = (expr);                                                                              \
  if (!name) {                                                                                     \
    return std::unexpected(std::move(name.error()));                                               \
  }

// None stays none here, so a private object ends up with a null share_hash column instead of an
// empty blob.
std::optional<BlobParam> optional_blob(const std::optional<BackupKey32>& key) {
  if (!key) {
    return std::nullopt;
  }
  return as_blob(key_bytes(*key));
}

// Keeps the difference between no value and zero: a pending proof block of 0 is stored as 0, a
// missing one as null. Present values are clamped to what a signed 64-bit column can hold.
std::optional<std::int64_t> optional_amount(const std::optional<std::uint64_t>& value) {
  if (!value) {
    return std::nullopt;
  }
  return bound_amount(*value);
}

ApplyOutcome changed_outcome() {
  ApplyOutcome outcome;
  outcome.changed = true;
  return outcome;
}

// The leading part of each record key built below; the device, object, fragment, holder and decay
// keys append their own parts to it.
std::string owner_key_text(const VwbOwnerIdentity& identity) {
  return format_vwb_identity(identity);
}

// Tombstones are looked up by this exact text, so the order of the parts and the single space
// before each one belong to the record's identity. A device key is the owner text, a space and the
// pc_id; a holder key adds the share hash after that. Changing either would make existing
// tombstones unfindable.
template <std::size_t N> void add_key_part(std::string& key, const std::array<std::uint8_t, N>& part) {
  key.push_back(' ');
  append_key(key, part);
}

// Whether a tombstone of the key holds back a row of `revision`.
std::expected<bool, SqliteError> tombstoned(VwbConnection& connection, RecordKind kind,
                                            std::string_view key, std::int64_t revision) {
  // A tie goes to the deletion: a tombstone at revision 7 holds back rows of revision 7 and below,
  // and a row of revision 8 passes.
  KESTRUM_APPLY_TRY(stored, tombstone_revision(connection, kind, key));
  return stored->has_value() && **stored >= revision;
}

// The local owner id a received record of `kind` keyed `key` applies to: none when a
// tombstone at or above the record's revision holds it back or the owner is not known
// here, and the record is then skipped.
std::expected<std::optional<std::int64_t>, SqliteError>
owner_to_apply(VwbConnection& connection, RecordKind kind, std::string_view key,
               std::int64_t revision, const VwbOwnerIdentity& identity) {
  // The tombstone is checked before the owner lookup, but both misses give the same none, so
  // callers cannot tell a deleted record from one whose owner has not arrived yet.
  KESTRUM_APPLY_TRY(held, tombstoned(connection, kind, key, revision));
  if (*held) {
    return std::nullopt;
  }
  return find_owner(connection, identity.username_key, identity.owner_key);
}

// Decides whether this server takes over the peer's ledger key. Both sides run the same rule on
// each other's ledger, so the comparison of keys has to point the same way on both, toward the
// smaller key.
Applied apply_ledger(RecordTransaction& transaction, const Ledger& ledger, bool ledger_joined) {
  VwbConnection& connection = transaction.connection();
  KESTRUM_APPLY_TRY(row, connection.first_row("SELECT ledger_key, (SELECT COUNT(*) FROM "
                                              "backup_owners) FROM backup_ledger WHERE id = 1"));
  // The ledger row with id 1 must exist before any ledger is applied; its absence is an error
  // here, unlike a missing row in the other routines.
  if (!*row) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  // The three dereferences unwrap the expected, then the optional row, then the row handle. The
  // reader collects read failures, so the values taken from it may be used only after finish has
  // succeeded.
  RowReader reader(***row);
  const BackupKey16 local_key = reader.key16(0);
  const std::int64_t local_owners = reader.int64(1);
  if (auto read = reader.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const bool smaller = ledger.ledger_key < local_key;
  const bool peer_has_owners = ledger.owner_count != 0;
  // A server with no owners that has not joined a ledger has nothing to lose: it adopts from a
  // peer that has owners, whatever the keys, or from an equally empty peer with a smaller key.
  // Otherwise both conditions are needed. With local key 5 and two local owners, a peer with key 3
  // and one owner is adopted, while key 3 without owners or key 9 with owners is not.
  const bool adopt = local_owners < 1 && !ledger_joined ? (peer_has_owners || smaller)
                                                        : (peer_has_owners && smaller);
  // An equal key counts as no change even when the rule above says adopt, and the stored mark_key
  // is then left as it is.
  if (!adopt || ledger.ledger_key == local_key) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(updated,
                    connection.run("UPDATE backup_ledger SET ledger_key = ?1, mark_key = ?2 WHERE "
                                   "id = 1",
                                   as_blob(key_bytes(ledger.ledger_key)),
                                   as_blob(key_bytes(ledger.mark_key))));
  // The ledger is the one received record whose change is noted on the transaction here; the other
  // merge routines report a change only through their outcome.
  transaction.note_change(record_change::Ledger{});
  ApplyOutcome outcome = changed_outcome();
  outcome.ledger_changed = true;
  return outcome;
}

// Merges an owner row. Unlike the records below it needs no owner to exist already, since it is
// the one that creates it; until it has been applied, records that refer to this identity are
// skipped.
Applied apply_owner(RecordTransaction& transaction, const Owner& owner,
                    std::int64_t stale_before, std::int64_t superseded_before) {
  VwbConnection& connection = transaction.connection();
  const std::string key = owner_key_text(owner.identity);
  KESTRUM_APPLY_TRY(held, tombstoned(connection, RecordKind::Owner, key, owner.sync_revision));
  if (*held) {
    return ApplyOutcome{};
  }
  // A clear request is one optional value in the record but two nullable columns in the table, so
  // both are set or both are null.
  const auto requested = owner.clear ? std::optional(owner.clear->requested_at) : std::nullopt;
  const auto due = owner.clear ? std::optional(owner.clear->due_at) : std::nullopt;
  KESTRUM_APPLY_TRY(row, connection.first_row(
                             "SELECT id, sync_revision, last_seen_at, created_at, "
                             "clear_requested_at, clear_due_at, credential_id, superseded_at FROM "
                             "backup_owners WHERE username_key = ?1 AND owner_key = ?2",
                             owner.identity.username_key,
                             as_blob(key_bytes(owner.identity.owner_key))));
  if (!*row) {
    const bool superseded_only = owner.superseded_at.has_value() && !owner.clear;
    // The age limits apply only when the owner is not stored yet; a known owner is merged however
    // old the record is. An owner that is superseded and has no clear request is judged by
    // superseded_at, any other by last_seen_at. With stale_before 1000 and superseded_before 400,
    // an owner last seen at 900 is dropped, but one superseded at 500 is inserted even if last
    // seen at 900.
    if (superseded_only ? *owner.superseded_at < superseded_before
                        : owner.last_seen_at < stale_before) {
      return ApplyOutcome{};
    }
    KESTRUM_APPLY_TRY(
        inserted,
        connection.run("INSERT INTO backup_owners (username_key, owner_key, last_seen_at, "
                       "created_at, sync_revision, clear_requested_at, clear_due_at, "
                       "credential_id, superseded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       owner.identity.username_key, as_blob(key_bytes(owner.identity.owner_key)),
                       owner.last_seen_at, owner.created_at, owner.sync_revision, requested, due,
                       owner.credential_id, owner.superseded_at));
    // Reaching this point means that any tombstone of the key has a lower revision than the new
    // row, so it is obsolete. Each insert below that is subject to a revisioned tombstone clears
    // it in the same way.
    KESTRUM_APPLY_TRY(untombed, delete_tombstone(connection, RecordKind::Owner, key));
    return changed_outcome();
  }
  RowReader reader(***row);
  const std::int64_t id = reader.int64(0);
  BackupOwnerOrderKeys stored;
  stored.sync_revision = reader.int64(1);
  stored.last_seen_at = reader.int64(2);
  stored.created_at = reader.int64(3);
  stored.clear_request = clear_request_of(reader.optional_int64(4), reader.optional_int64(5));
  stored.credential_id = reader.optional_text(6);
  stored.superseded_at = reader.optional_int64(7);
  if (auto read = reader.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Both sides are put into the same set of order keys, so one comparison covers the revision and
  // the tie-breaks. The fields must stay in the order in which the stored row is filled above.
  const BackupOwnerOrderKeys received{owner.sync_revision, owner.last_seen_at, owner.created_at,
                                      owner.clear, owner.credential_id, owner.superseded_at};
  if (!owner_record_orders_after(received, stored)) {
    return ApplyOutcome{};
  }
  // The winning record replaces the row's values except last_seen_at, which only moves forward: a
  // stored 100 stays 100 when the winner carries 80.
  KESTRUM_APPLY_TRY(updated,
                    connection.run("UPDATE backup_owners SET sync_revision = ?2, last_seen_at = "
                                   "MAX(last_seen_at, ?3), created_at = ?4, clear_requested_at = "
                                   "?5, clear_due_at = ?6, credential_id = ?7, superseded_at = ?8 "
                                   "WHERE id = ?1",
                                   id, owner.sync_revision, owner.last_seen_at, owner.created_at,
                                   requested, due, owner.credential_id, owner.superseded_at));
  return changed_outcome();
}

// Tallies have no revision and no tombstone. Each counter keeps its larger value, so records may
// arrive repeated or in any order with the same result. Stored accept 10 and alias 5 merged with
// received 8 and 7 give 10 and 7. This holds only as long as counters never decrease.
Applied apply_tally(RecordTransaction& transaction, const Tally& tally) {
  VwbConnection& connection = transaction.connection();
  KESTRUM_APPLY_TRY(owner, find_owner(connection, tally.identity.username_key,
                                      tally.identity.owner_key));
  if (!*owner) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(
      upserted,
      connection.run_counted(
          "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes, alias_bytes, "
          "assist_bytes, restore_bytes, deducted_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
          "CONFLICT(owner_id, server_key) DO UPDATE SET accept_bytes = MAX(accept_bytes, "
          "excluded.accept_bytes), alias_bytes = MAX(alias_bytes, excluded.alias_bytes), "
          "assist_bytes = MAX(assist_bytes, excluded.assist_bytes), restore_bytes = "
          "MAX(restore_bytes, excluded.restore_bytes), deducted_bytes = MAX(deducted_bytes, "
          "excluded.deducted_bytes) WHERE excluded.accept_bytes > accept_bytes OR "
          "excluded.alias_bytes > alias_bytes OR excluded.assist_bytes > assist_bytes OR "
          "excluded.restore_bytes > restore_bytes OR excluded.deducted_bytes > deducted_bytes",
          **owner, as_blob(key_bytes(tally.server_key)), tally.accept_bytes, tally.alias_bytes,
          tally.assist_bytes, tally.restore_bytes, tally.deducted_bytes));
  // The WHERE clause of the upsert skips the update when no counter would grow, so the count is
  // zero and a repeated tally is not reported as a change.
  return *upserted > 0 ? changed_outcome() : ApplyOutcome{};
}

// Merges a device row under its owner. The higher revision wins; equal revisions are settled by
// the times and the provided bytes.
Applied apply_device(RecordTransaction& transaction, const Device& device,
                     std::int64_t stale_before) {
  VwbConnection& connection = transaction.connection();
  std::string key = owner_key_text(device.identity);
  add_key_part(key, device.pc_id);
  KESTRUM_APPLY_TRY(owner, owner_to_apply(connection, RecordKind::Device, key,
                                          device.sync_revision, device.identity));
  if (!*owner) {
    return ApplyOutcome{};
  }
  // Clamped once here, because the same value is written to the table and compared with the stored
  // one further down.
  const std::int64_t provided = bound_amount(device.provided_bytes);
  const std::int64_t online = device.rate_online ? 1 : 0;
  KESTRUM_APPLY_TRY(row, connection.first_row("SELECT id, sync_revision FROM backup_devices "
                                              "WHERE owner_id = ?1 AND pc_id = ?2",
                                              **owner, as_blob(key_bytes(device.pc_id))));
  if (!*row) {
    // Only a device that is not stored yet is refused for age, so an old record cannot bring back
    // a device that was dropped here for being stale.
    if (device.storage_seen_at < stale_before) {
      return ApplyOutcome{};
    }
    KESTRUM_APPLY_TRY(
        inserted,
        connection.run("INSERT INTO backup_devices (owner_id, pc_id, provided_bytes, "
                       "online_rate, rate_online, rate_updated_at, storage_seen_at, created_at, "
                       "sync_revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       **owner, as_blob(key_bytes(device.pc_id)), provided, device.online_rate,
                       online, device.rate_updated_at, device.storage_seen_at, device.created_at,
                       device.sync_revision));
    KESTRUM_APPLY_TRY(untombed, delete_tombstone(connection, RecordKind::Device, key));
    return changed_outcome();
  }
  RowReader found(***row);
  const std::int64_t id = found.int64(0);
  const std::int64_t local = found.int64(1);
  if (auto read = found.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (device.sync_revision < local) {
    return ApplyOutcome{};
  }
  if (device.sync_revision == local) {
    KESTRUM_APPLY_TRY(state, connection.first_row("SELECT rate_updated_at, storage_seen_at, "
                                                  "provided_bytes FROM backup_devices WHERE id = ?1",
                                                  id));
    if (!*state) {
      return ApplyOutcome{};
    }
    RowReader reader(***state);
    // Tuples compare field by field from the left. At equal revisions a received (50, 70, 10)
    // beats a stored (50, 60, 99), because 70 exceeds 60 before the bytes are looked at.
    const std::tuple stored(reader.int64(0), reader.int64(1), reader.count(2));
    if (auto read = reader.finish(); !read) {
      return std::unexpected(std::move(read.error()));
    }
    // Uses the clamped bytes, not the received ones. A raw amount above 2^63 - 1 would exceed its
    // own stored clamp and win again on every repeat.
    const std::tuple received(device.rate_updated_at, device.storage_seen_at,
                              static_cast<std::uint64_t>(provided));
    // Must be strictly greater, so an identical record changes nothing.
    if (!(received > stored)) {
      return ApplyOutcome{};
    }
  }
  // storage_seen_at never moves back, even when the record wins on revision or on rate_updated_at;
  // the other columns take the received values.
  KESTRUM_APPLY_TRY(updated,
                    connection.run("UPDATE backup_devices SET sync_revision = ?2, provided_bytes "
                                   "= ?3, online_rate = ?4, rate_online = ?5, rate_updated_at = "
                                   "?6, storage_seen_at = MAX(storage_seen_at, ?7), created_at = "
                                   "?8 WHERE id = ?1",
                                   id, device.sync_revision, provided, device.online_rate, online,
                                   device.rate_updated_at, device.storage_seen_at,
                                   device.created_at));
  return changed_outcome();
}

// Merges an object row under its owner. No age limit applies, so an unknown object is inserted
// whatever its created_at.
Applied apply_object(RecordTransaction& transaction, const Object& object) {
  VwbConnection& connection = transaction.connection();
  std::string key = owner_key_text(object.identity);
  add_key_part(key, object.object_key);
  KESTRUM_APPLY_TRY(owner, owner_to_apply(connection, RecordKind::Object, key,
                                          object.sync_revision, object.identity));
  if (!*owner) {
    return ApplyOutcome{};
  }
  // The kind column is derived from the presence of the share hash and is written together with it
  // in both statements below, which keeps the two columns consistent.
  const std::string_view kind = object.share_hash ? "shared" : "private";
  const std::int64_t size = bound_amount(object.size_bytes);
  const std::int64_t required = bound_amount(object.required_count);
  KESTRUM_APPLY_TRY(row, connection.first_row("SELECT id, sync_revision, required_count FROM "
                                              "backup_objects WHERE owner_id = ?1 AND "
                                              "object_key = ?2",
                                              **owner, as_blob(key_bytes(object.object_key))));
  if (!*row) {
    KESTRUM_APPLY_TRY(
        inserted,
        connection.run("INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, "
                       "pc_id, size_bytes, required_count, created_at, sync_revision) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       **owner, as_blob(key_bytes(object.object_key)), kind,
                       optional_blob(object.share_hash), as_blob(key_bytes(object.pc_id)), size,
                       required, object.created_at, object.sync_revision));
    KESTRUM_APPLY_TRY(untombed, delete_tombstone(connection, RecordKind::Object, key));
    ApplyOutcome outcome = changed_outcome();
    // Set only for a newly inserted object, and none when that object is private; the update path
    // below leaves it unset.
    outcome.shared_object = object.share_hash;
    return outcome;
  }
  RowReader reader(***row);
  const std::int64_t id = reader.int64(0);
  const std::int64_t local = reader.int64(1);
  const std::int64_t local_required = reader.int64(2);
  if (auto read = reader.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // At equal revisions the larger required_count wins: stored revision 4 with count 2 yields to
  // revision 4 with count 3, but not to count 2 again. The clamped count is compared, so an
  // oversized amount does not win repeatedly.
  if (!(object.sync_revision > local ||
        (object.sync_revision == local && required > local_required))) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(updated,
                    connection.run("UPDATE backup_objects SET sync_revision = ?2, kind = ?3, "
                                   "share_hash = ?4, pc_id = ?5, size_bytes = ?6, required_count "
                                   "= ?7, created_at = ?8 WHERE id = ?1",
                                   id, object.sync_revision, kind, optional_blob(object.share_hash),
                                   as_blob(key_bytes(object.pc_id)), size, required,
                                   object.created_at));
  return changed_outcome();
}

// What the merge needs to know about the row already stored for the same object and fragment
// index.
struct FragmentSlot {
  std::int64_t id = 0;
  std::int64_t revision = 0;
  std::optional<std::int64_t> absent_at;
  std::optional<std::int64_t> decay_started_at;
  std::optional<std::int64_t> last_proved_at;
  // True when created_at, merkle root and holding device all match the received record. Only then
  // do proofs and absences on the two sides speak of the same placed piece and may be combined.
  bool same_content = false;
};

// Merges one fragment placement. The order matters: the received record must first win its own
// slot, then win against another slot with the same device and root, and only then is anything
// inserted or overwritten. A record that loses either step leaves the other slot untouched.
Applied apply_fragment(RecordTransaction& transaction, const Fragment& fragment,
                       std::int64_t stale_before) {
  VwbConnection& connection = transaction.connection();
  std::string key = owner_key_text(fragment.identity);
  add_key_part(key, fragment.object_key);
  key.push_back(' ');
  append_u64(key, fragment.fragment_index);
  KESTRUM_APPLY_TRY(held,
                    tombstoned(connection, RecordKind::Fragment, key, fragment.sync_revision));
  if (*held) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(object, find_owner_object(connection, fragment.identity, fragment.object_key));
  KESTRUM_APPLY_TRY(device, find_owner_device(connection, fragment.holder, fragment.pc_id));
  // Both the object and the holding device must be stored already, so their records have to be
  // applied before the fragment's. If either is missing, the fragment is skipped without an error
  // and nothing is remembered for later.
  if (!*object || !*device) {
    return ApplyOutcome{};
  }
  const std::int64_t object_id = (*object)->id;
  const std::int64_t device_id = (*device)->id;
  const std::int64_t index = fragment.fragment_index;
  KESTRUM_APPLY_TRY(row, connection.first_row(
                             "SELECT id, sync_revision, absent_at, decay_started_at, "
                             "last_proved_at, created_at = ?3 AND merkle_root = ?4 AND device_id "
                             "= ?5 FROM backup_fragments WHERE object_id = ?1 AND fragment_index "
                             "= ?2",
                             object_id, index, fragment.created_at,
                             as_blob(key_bytes(fragment.merkle_root)), device_id));
  std::optional<FragmentSlot> slot;
  if (*row) {
    RowReader reader(***row);
    // A null sync_revision reads as 0, so any received record with a positive revision is newer
    // than such a row.
    slot = FragmentSlot{reader.int64(0),         reader.optional_int64(1).value_or(0),
                        reader.optional_int64(2), reader.optional_int64(3),
                        reader.optional_int64(4), reader.flag(5)};
    if (auto read = reader.finish(); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  // These start as the received values and may be replaced by the stored ones below, when a newer
  // record does not know of an absence recorded here.
  std::optional<std::int64_t> absent_at = fragment.absent_at;
  std::optional<std::int64_t> decay_started_at = fragment.decay_started_at;
  if (!slot) {
    // A fragment that is new here but has been absent since before the limit is not inserted. One
    // that is present, or absent more recently, is.
    if (fragment.absent_at && *fragment.absent_at < stale_before) {
      return ApplyOutcome{};
    }
  } else {
    bool newer = fragment.sync_revision > slot->revision;
    // Equal revisions are decided by comparing the encoded records, so two servers holding
    // different versions settle on the same one instead of swapping them.
    if (!newer && fragment.sync_revision == slot->revision) {
      KESTRUM_APPLY_TRY(wins, received_line_wins(connection, record_change::Fragment{slot->id},
                                                 VwbLinkRecord(fragment)));
      newer = *wins;
    }
    if (newer) {
      // A newer record clears a local absence only if it brings a proof made at or after that
      // absence. With a stored absence at 500, a last proof at 400 or none keeps the absence, and
      // a last proof at 500 or 600 lifts it. When the absence is kept, so is the stored decay
      // start, unless the record has its own.
      if (slot->same_content && slot->absent_at && !fragment.absent_at &&
          (!fragment.last_proved_at || *fragment.last_proved_at < *slot->absent_at)) {
        absent_at = slot->absent_at;
        decay_started_at = fragment.decay_started_at ? fragment.decay_started_at
                                                     : slot->decay_started_at;
      }
    } else {
      // The mirror case: the record loses on revision but reports an absence unknown here. It is
      // taken over unless the local row was proved at or after that time. With a received absence
      // at 500, a local proof at 400 lets it through and one at 500 blocks it. Only the absence
      // and a missing decay start are written; the row keeps its revision and other values.
      if (!slot->absent_at && slot->same_content && fragment.absent_at &&
          !(slot->last_proved_at && *slot->last_proved_at >= *fragment.absent_at)) {
        KESTRUM_APPLY_TRY(marked, connection.run("UPDATE backup_fragments SET absent_at = ?2, "
                                                 "decay_started_at = COALESCE(decay_started_at, "
                                                 "?3) WHERE id = ?1",
                                                 slot->id, fragment.absent_at,
                                                 fragment.decay_started_at));
        return changed_outcome();
      }
      return ApplyOutcome{};
    }
  }
  // Looks for a different slot that claims the same root on the same device, so that one stored
  // piece does not count for two slots.
  KESTRUM_APPLY_TRY(conflict, connection.first_row(
                                  "SELECT id, sync_revision FROM backup_fragments WHERE device_id "
                                  "= ?1 AND merkle_root = ?2 AND NOT (object_id = ?3 AND "
                                  "fragment_index = ?4)",
                                  device_id, as_blob(key_bytes(fragment.merkle_root)), object_id,
                                  index));
  if (*conflict) {
    RowReader other_row(***conflict);
    const std::int64_t other = other_row.int64(0);
    const std::int64_t other_revision = other_row.int64(1);
    if (auto read = other_row.finish(); !read) {
      return std::unexpected(std::move(read.error()));
    }
    // The higher revision keeps the piece, and a tie stays with the stored slot. Otherwise the
    // other row is deleted before the write below, so the two never coexist.
    if (other_revision >= fragment.sync_revision) {
      return ApplyOutcome{};
    }
    KESTRUM_APPLY_TRY(removed, delete_row(connection, RecordKind::Fragment, other));
  }
  std::int64_t slot_id = slot ? slot->id : 0;
  // The insert supplies only part of the columns and exists to obtain the row id. The update that
  // follows fills in the rest, including sync_revision, so the two statements must stay together.
  if (!slot) {
    KESTRUM_APPLY_TRY(inserted,
                      connection.first_int64(
                          "INSERT INTO backup_fragments (object_id, fragment_index, device_id, "
                          "size_bytes, merkle_root, created_at, earned_bytes) VALUES (?1, ?2, ?3, "
                          "?4, ?5, ?6, ?7) RETURNING id",
                          object_id, index, device_id, bound_amount(fragment.size_bytes),
                          as_blob(key_bytes(fragment.merkle_root)), fragment.created_at,
                          fragment.earned_bytes));
    if (!*inserted) {
      return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
    }
    slot_id = **inserted;
    KESTRUM_APPLY_TRY(untombed, delete_tombstone(connection, RecordKind::Fragment, key));
  }
  // Shared by new and existing slots. It binds the local absent_at and decay_started_at, not the
  // record's own fields, because the merge above may have kept the stored ones.
  KESTRUM_APPLY_TRY(
      written,
      connection.run("UPDATE backup_fragments SET device_id = ?2, size_bytes = ?3, merkle_root = "
                     "?4, created_at = ?5, last_proved_at = ?6, pending_proof_block = ?7, "
                     "unanswered_disconnects = ?8, absent_at = ?9, earned_bytes = ?10, "
                     "decay_started_at = ?11, sync_revision = ?12 WHERE id = ?1",
                     slot_id, device_id, bound_amount(fragment.size_bytes),
                     as_blob(key_bytes(fragment.merkle_root)), fragment.created_at,
                     fragment.last_proved_at, optional_amount(fragment.pending_proof_block),
                     bound_amount(fragment.unanswered_disconnects), absent_at,
                     fragment.earned_bytes, decay_started_at, fragment.sync_revision));
  ApplyOutcome outcome = changed_outcome();
  // Reported when a record was placed or replaced, but not when only an absence was marked, since
  // that path returns earlier.
  outcome.placed_device = device_id;
  return outcome;
}

// Merges the record of a device holding a shared object. The row is identified by owner, pc_id and
// share hash together.
Applied apply_holder(RecordTransaction& transaction, const Holder& holder,
                     std::int64_t stale_before) {
  VwbConnection& connection = transaction.connection();
  std::string key = owner_key_text(holder.identity);
  add_key_part(key, holder.pc_id);
  add_key_part(key, holder.share_hash);
  KESTRUM_APPLY_TRY(owner, owner_to_apply(connection, RecordKind::Holder, key,
                                          holder.sync_revision, holder.identity));
  if (!*owner) {
    return ApplyOutcome{};
  }
  // Matches pc_id on the holder row and uses the joined device only to reach the owner. The insert
  // below may attach a holder to another device of the same owner, and comparing the device's
  // pc_id would miss such a row.
  KESTRUM_APPLY_TRY(holding,
                    connection.first_int64(
                        "SELECT h.rowid, h.earned_bytes, h.decay_started_at FROM "
                        "backup_share_holders h JOIN backup_devices d ON d.id = h.device_id "
                        "WHERE d.owner_id = ?1 AND h.pc_id = ?2 AND h.share_hash = ?3",
                        **owner, as_blob(key_bytes(holder.pc_id)),
                        as_blob(key_bytes(holder.share_hash))));
  if (!*holding) {
    if (holder.pc_seen_at < stale_before) {
      return ApplyOutcome{};
    }
    // Prefers the device with the record's pc_id, since the comparison sorts as 1 before 0, and
    // otherwise takes the owner's device with the lowest id. An owner without any device gives no
    // row, and the record is skipped.
    KESTRUM_APPLY_TRY(device, connection.first_int64("SELECT id FROM backup_devices WHERE "
                                                     "owner_id = ?1 ORDER BY pc_id = ?2 DESC, id "
                                                     "LIMIT 1",
                                                     **owner, as_blob(key_bytes(holder.pc_id))));
    if (!*device) {
      return ApplyOutcome{};
    }
    KESTRUM_APPLY_TRY(
        inserted,
        connection.run("INSERT INTO backup_share_holders (share_hash, device_id, pc_id, "
                       "last_proved_at, earned_bytes, decay_started_at, pc_seen_at, "
                       "sync_revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       as_blob(key_bytes(holder.share_hash)), **device,
                       as_blob(key_bytes(holder.pc_id)), holder.last_proved_at,
                       holder.earned_bytes, holder.decay_started_at, holder.pc_seen_at,
                       holder.sync_revision));
    KESTRUM_APPLY_TRY(untombed, delete_tombstone(connection, RecordKind::Holder, key));
    return changed_outcome();
  }
  KESTRUM_APPLY_TRY(state, connection.first_row("SELECT sync_revision, pc_seen_at FROM "
                                                "backup_share_holders WHERE rowid = ?1",
                                                **holding));
  if (!*state) {
    return ApplyOutcome{};
  }
  RowReader reader(***state);
  const std::int64_t local = reader.int64(0);
  const std::int64_t seen = reader.int64(1);
  if (auto read = reader.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // The higher revision wins, and at equal revisions the later pc_seen_at. A repeat with the same
  // pair changes nothing, even if its earned bytes differ.
  if (!(holder.sync_revision > local ||
        (holder.sync_revision == local && holder.pc_seen_at > seen))) {
    return ApplyOutcome{};
  }
  // pc_seen_at keeps the later time even when a winning record carries an earlier one. The
  // attached device is left as it was chosen at insertion.
  KESTRUM_APPLY_TRY(updated,
                    connection.run("UPDATE backup_share_holders SET last_proved_at = ?2, "
                                   "earned_bytes = ?3, decay_started_at = ?4, pc_seen_at = "
                                   "MAX(pc_seen_at, ?5), sync_revision = ?6 WHERE rowid = ?1",
                                   **holding, holder.last_proved_at, holder.earned_bytes,
                                   holder.decay_started_at, holder.pc_seen_at,
                                   holder.sync_revision));
  return changed_outcome();
}

// A decay entry is added once and never updated. It has no revision of its own to compare.
Applied apply_decay(RecordTransaction& transaction, const Decay& decay) {
  VwbConnection& connection = transaction.connection();
  std::string key = owner_key_text(decay.identity);
  add_key_part(key, decay.source_key);
  KESTRUM_APPLY_TRY(stored, tombstone_revision(connection, RecordKind::Decay, key));
  // Any tombstone blocks the entry, whatever its revision, so a deleted decay entry cannot come
  // back through this path.
  if (*stored) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(owner, find_owner(connection, decay.identity.username_key,
                                      decay.identity.owner_key));
  if (!*owner) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(inserted,
                    connection.run_counted("INSERT OR IGNORE INTO backup_contribution_decay "
                                           "(owner_id, earned_bytes, decay_started_at, source_key) "
                                           "VALUES (?1, ?2, ?3, ?4)",
                                           **owner, decay.earned_bytes, decay.decay_started_at,
                                           as_blob(key_bytes(decay.source_key))));
  // INSERT OR IGNORE leaves an existing entry alone and counts zero rows, so a repeated record is
  // reported as unchanged.
  return *inserted > 0 ? changed_outcome() : ApplyOutcome{};
}

// Keeps one key share for each owner, replaced only by a strictly higher revision: with revision 3
// stored, another 3 is ignored even if its share differs. The updated_at column is the local time
// of the transaction, as the record carries none.
Applied apply_key_share(RecordTransaction& transaction, const KeyShare& share) {
  VwbConnection& connection = transaction.connection();
  KESTRUM_APPLY_TRY(owner, find_owner(connection, share.identity.username_key,
                                      share.identity.owner_key));
  if (!*owner) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(upserted,
                    connection.run_counted("INSERT INTO backup_key_shares (owner_id, revision, "
                                           "share, updated_at) VALUES (?1, ?2, ?3, ?4) ON "
                                           "CONFLICT(owner_id) DO UPDATE SET revision = "
                                           "excluded.revision, share = excluded.share, updated_at "
                                           "= excluded.updated_at WHERE excluded.revision > "
                                           "backup_key_shares.revision",
                                           **owner, bound_amount(share.revision),
                                           as_blob(share.share), transaction.now()));
  return *upserted > 0 ? changed_outcome() : ApplyOutcome{};
}

// Applies a deletion received from a peer. A stored tombstone of the same or a higher revision
// already covers it, which makes repeats harmless.
Applied apply_tombstone(RecordTransaction& transaction, const Tombstone& tombstone) {
  VwbConnection& connection = transaction.connection();
  KESTRUM_APPLY_TRY(held, tombstoned(connection, tombstone.kind, tombstone.record_key,
                                     tombstone.sync_revision));
  if (*held) {
    return ApplyOutcome{};
  }
  KESTRUM_APPLY_TRY(row, find_by_record_key(connection, tombstone.kind, tombstone.record_key));
  // A missing row is no reason to stop: the tombstone is still written, so that an older copy of
  // the record arriving later is held back.
  if (*row) {
    // A row changed after the deletion survives, and the tombstone is then not stored at all.
    // Against a tombstone of revision 7, a row at 8 stays and a row at 7 is deleted, the same tie
    // rule as for received rows.
    if ((*row)->revision > tombstone.sync_revision) {
      return ApplyOutcome{};
    }
    KESTRUM_APPLY_TRY(removed, delete_row(connection, tombstone.kind, (*row)->id));
  }
  // The statement of RecordTransaction::write_tombstone, without noting a change: a
  // received deletion is not published again.
  KESTRUM_APPLY_TRY(written,
                    connection.run("INSERT INTO backup_sync_tombstones (kind, record_key, "
                                   "sync_revision, deleted_at) VALUES (?1, ?2, ?3, ?4) ON "
                                   "CONFLICT(kind, record_key) DO UPDATE SET sync_revision = "
                                   "MAX(sync_revision, excluded.sync_revision), deleted_at = "
                                   "excluded.deleted_at",
                                   record_kind_text(tombstone.kind), tombstone.record_key,
                                   tombstone.sync_revision, transaction.now()));
  return changed_outcome();
}

} // namespace

// Only the routines that may insert long unseen rows take the time limits, and only the ledger
// uses ledger_joined. Both limits are exclusive: a time equal to the limit is still accepted.
Applied apply_link_record(RecordTransaction& transaction, const VwbLinkRecord& record,
                          std::int64_t stale_before, std::int64_t superseded_before,
                          bool ledger_joined) {
  // std::visit requires an overload for every alternative, so adding a record type to
  // VwbLinkRecord fails to compile until its handling is decided here.
  struct Visit {
    RecordTransaction& transaction;
    std::int64_t stale_before;
    std::int64_t superseded_before;
    bool ledger_joined;
    Applied operator()(const Ledger& r) const { return apply_ledger(transaction, r, ledger_joined); }
    Applied operator()(const Owner& r) const {
      return apply_owner(transaction, r, stale_before, superseded_before);
    }
    Applied operator()(const Tally& r) const { return apply_tally(transaction, r); }
    Applied operator()(const Device& r) const { return apply_device(transaction, r, stale_before); }
    Applied operator()(const Object& r) const { return apply_object(transaction, r); }
    Applied operator()(const Fragment& r) const {
      return apply_fragment(transaction, r, stale_before);
    }
    Applied operator()(const Holder& r) const { return apply_holder(transaction, r, stale_before); }
    Applied operator()(const Decay& r) const { return apply_decay(transaction, r); }
    // Accepted so that the visit is complete, but nothing is written and no change is reported.
    Applied operator()(const Catalog&) const { return ApplyOutcome{}; }
    Applied operator()(const KeyShare& r) const { return apply_key_share(transaction, r); }
    Applied operator()(const Tombstone& r) const { return apply_tombstone(transaction, r); }
  };
  return std::visit(Visit{transaction, stale_before, superseded_before, ledger_joined}, record);
}

// Breaks a tie between equal revisions by comparing the encoded lines of both versions; the
// greater one wins. Each server compares the same two texts, so they reach the same choice without
// a further exchange. Identical lines give false, so a repeat is no change.
std::expected<bool, SqliteError> received_line_wins(VwbConnection& connection,
                                                    const RecordChange& local,
                                                    const VwbLinkRecord& received) {
  const std::optional<std::string> received_line = encode_vwb_link_record_line(received);
  // A received record that cannot be encoded never wins.
  if (!received_line) {
    return false;
  }
  KESTRUM_APPLY_TRY(loaded, load_sync_record(connection, local));
  const std::optional<std::string> local_line =
      *loaded ? encode_vwb_link_record_line(**loaded) : std::nullopt;
  // With no local row to load, or one that cannot be encoded, there is nothing to compare against
  // and the received record wins.
  if (!local_line) {
    return true;
  }
  // std::string compares its chars as unsigned bytes (char_traits<char>::compare).
  return *received_line > *local_line;
}

// Answers whether the local row says the device is online, and if so makes sure that a received
// revision does not outrank it. False means that the device is unknown or not online here, and
// nothing has been written.
std::expected<bool, SqliteError> keep_local_device_online(RecordTransaction& transaction,
                                                          const VwbOwnerIdentity& identity,
                                                          const BackupKey16& pc_id,
                                                          std::int64_t received_revision) {
  VwbConnection& connection = transaction.connection();
  KESTRUM_APPLY_TRY(device, find_owner_device(connection, identity, pc_id));
  if (!*device) {
    return false;
  }
  const std::int64_t id = (*device)->id;
  KESTRUM_APPLY_TRY(row, connection.first_row("SELECT sync_revision, rate_online FROM "
                                              "backup_devices WHERE id = ?1",
                                              id));
  if (!*row) {
    return false;
  }
  const std::int64_t local = (**row)->read_int64(0).value_or(0);
  const std::int64_t online = (**row)->read_int64(1).value_or(0);
  if (!stored_rate_online(online)) {
    return false;
  }
  // The row is first lifted to the received revision and then stamped, so the stamp starts from a
  // row no older than the peer's. With local 5 and received 9 the row is set to 9 before stamping;
  // with local 9 or more nothing is written and the answer is still true.
  if (local < received_revision) {
    KESTRUM_APPLY_TRY(raised, connection.run("UPDATE backup_devices SET sync_revision = "
                                             "MAX(sync_revision, ?2) WHERE id = ?1",
                                             id, received_revision));
    KESTRUM_APPLY_TRY(stamped, transaction.stamp(RecordKind::Device, id));
  }
  return true;
}

std::expected<std::optional<DeviceRow>, SqliteError>
find_owner_device(VwbConnection& connection, const VwbOwnerIdentity& identity,
                  const BackupKey16& pc_id) {
  // An unknown owner and an unknown device both give none; an error is returned only when a lookup
  // itself fails.
  KESTRUM_APPLY_TRY(owner, find_owner(connection, identity.username_key, identity.owner_key));
  if (!*owner) {
    return std::nullopt;
  }
  return find_device(connection, **owner, pc_id);
}

std::expected<std::optional<ObjectRow>, SqliteError>
find_owner_object(VwbConnection& connection, const VwbOwnerIdentity& identity,
                  const BackupKey16& object_key) {
  // Resolves the owner first because object keys are looked up within one owner, so the same
  // object_key under another identity is not found.
  KESTRUM_APPLY_TRY(owner, find_owner(connection, identity.username_key, identity.owner_key));
  if (!*owner) {
    return std::nullopt;
  }
  return find_object(connection, **owner, object_key);
}

#undef KESTRUM_APPLY_TRY

} // namespace kestrum::vwb_records
