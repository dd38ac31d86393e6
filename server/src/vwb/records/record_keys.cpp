/*
 * Translates between local row ids and record keys, the blank-separated texts that name a row by
 * its owner and own keys instead of an id. record_key builds the text in SQL, and
 * find_by_record_key takes it apart and looks the row up again, so the two must agree on parts and
 * order for each kind. Tombstones are read and deleted by the same text. Missing rows come back as
 * an empty optional, apart from SQLite errors.
 */
#include "vwb/records/record_keys.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vwb/records/record_lookups.hpp"

namespace kestrum::vwb_records {
namespace {

// One fixed statement per kind, so each is one entry of the statement cache.
std::string_view record_key_sql(RecordKind kind) noexcept {
  // Each statement returns the key text first and the revision second, as record_key reads them.
  // Parts are joined by one blank and keys are lower-case hex, so username_key must not contain a
  // blank or split_blanks would count too many parts. The inner joins mean that a row whose owner
  // is gone has no key.
  switch (kind) {
  case RecordKind::Owner:
    return "SELECT username_key || ' ' || lower(hex(owner_key)), sync_revision "
           "FROM backup_owners WHERE id = ?1";
  case RecordKind::Device:
    return "SELECT o.username_key || ' ' || lower(hex(o.owner_key)) || ' ' || lower(hex(d.pc_id)), "
           "d.sync_revision FROM backup_devices d JOIN backup_owners o ON o.id = d.owner_id "
           "WHERE d.id = ?1";
  case RecordKind::Object:
    return "SELECT o.username_key || ' ' || lower(hex(o.owner_key)) || ' ' || "
           "lower(hex(b.object_key)), b.sync_revision FROM backup_objects b "
           "JOIN backup_owners o ON o.id = b.owner_id WHERE b.id = ?1";
  case RecordKind::Fragment:
    return "SELECT o.username_key || ' ' || lower(hex(o.owner_key)) || ' ' || "
           "lower(hex(b.object_key)) || ' ' || f.fragment_index, f.sync_revision "
           "FROM backup_fragments f JOIN backup_objects b ON b.id = f.object_id "
           "JOIN backup_owners o ON o.id = b.owner_id WHERE f.id = ?1";
  case RecordKind::Holder:
    return "SELECT o.username_key || ' ' || lower(hex(o.owner_key)) || ' ' || lower(hex(h.pc_id)) "
           "|| ' ' || lower(hex(h.share_hash)), h.sync_revision FROM backup_share_holders h "
           "JOIN backup_devices d ON d.id = h.device_id JOIN backup_owners o ON o.id = d.owner_id "
           "WHERE h.rowid = ?1";
  case RecordKind::Decay:
    // This table has no revision column, hence the constant 0. A decay without a source_key gives
    // no row and so has no record key.
    return "SELECT o.username_key || ' ' || lower(hex(o.owner_key)) || ' ' || "
           "lower(hex(c.source_key)), 0 FROM backup_contribution_decay c "
           "JOIN backup_owners o ON o.id = c.owner_id WHERE c.id = ?1 AND c.source_key IS NOT NULL";
  }
  return {};
}

std::string_view delete_row_sql(RecordKind kind) {
  // Built on first use and kept for the life of the program, so the returned views stay valid.
  static const RecordKindStatements statements("DELETE FROM ", " WHERE ");
  return statements[kind];
}

// Keeps empty parts, so two blanks in a row give an empty one that fails the later hex parsing,
// and an empty text gives one empty part. The parts point into text and must not outlive it.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t blank = text.find(' ');
    parts.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(blank + 1);
  }
}

std::optional<std::int64_t> fragment_index_of(std::string_view text) noexcept {
  // At most three digits are read, so value cannot pass 999 or overflow, and the final test cuts
  // it to 255: "255" is taken, "256" and "-1" are refused.
  if (text.empty() || text.size() > 3) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? std::optional<std::int64_t>(value) : std::nullopt;
}

// Runs a statement that selects (id, revision); none without a row.
template <class... Params>
std::expected<std::optional<RecordRowRef>, SqliteError>
row_ref(VwbConnection& connection, std::string_view sql, const Params&... params) {
  // Two layers are unwrapped: the outer one tells an SQLite error, the inner one a missing row.
  auto row = connection.first_row(sql, params...);
  if (!row || !*row) {
    return row ? std::expected<std::optional<RecordRowRef>, SqliteError>(std::nullopt)
               : std::unexpected(std::move(row.error()));
  }
  auto id = (**row)->read_int64(0);
  auto revision = (**row)->read_int64(1);
  if (!id || !revision) {
    return std::unexpected(!id ? id.error() : revision.error());
  }
  return RecordRowRef{*id, *revision};
}

} // namespace

std::expected<std::optional<RecordKeyRow>, SqliteError>
record_key(VwbConnection& connection, RecordKind kind, std::int64_t id) {
  auto row = connection.first_row(record_key_sql(kind), id);
  if (!row || !*row) {
    return row ? std::expected<std::optional<RecordKeyRow>, SqliteError>(std::nullopt)
               : std::unexpected(std::move(row.error()));
  }
  auto key = (**row)->read_text(0);
  auto revision = (**row)->read_int64(1);
  if (!key || !revision) {
    return std::unexpected(!key ? key.error() : revision.error());
  }
  return RecordKeyRow{std::move(*key), *revision};
}

std::expected<std::optional<RecordRowRef>, SqliteError>
find_by_record_key(VwbConnection& connection, RecordKind kind, std::string_view text) {
  // The whole text is checked before the database is asked. A malformed key gives the same empty
  // result as a key without a row, so callers cannot tell the two apart.
  const std::vector<std::string_view> parts = split_blanks(text);
  if (parts.size() < 2) {
    return std::nullopt;
  }
  const std::optional<BackupKey32> owner_key = parse_key_hex<32>(parts[1]);
  if (!owner_key) {
    return std::nullopt;
  }
  // Username and owner key make two parts; fragments and holdings add two more, the other kinds
  // one. A device key with four parts is therefore refused rather than cut short.
  const std::size_t wanted = kind == RecordKind::Owner                                    ? 2
                             : kind == RecordKind::Fragment || kind == RecordKind::Holder ? 4
                                                                                          : 3;
  if (parts.size() != wanted) {
    return std::nullopt;
  }
  std::optional<BackupKey16> second;
  // The third part is the pc_id for devices and holdings, the object_key for objects and
  // fragments, and the source_key for decays; all have 16 bytes.
  if (wanted > 2) {
    second = parse_key_hex<16>(parts[2]);
    if (!second) {
      return std::nullopt;
    }
  }
  std::optional<std::int64_t> index;
  std::optional<BackupKey32> share_hash;
  // The assignment runs just for its own kind, so index and share_hash are set exactly where the
  // switch below dereferences them.
  if (kind == RecordKind::Fragment && !(index = fragment_index_of(parts[3]))) {
    return std::nullopt;
  }
  if (kind == RecordKind::Holder && !(share_hash = parse_key_hex<32>(parts[3]))) {
    return std::nullopt;
  }

  auto owner = find_owner(connection, parts[0], *owner_key);
  if (!owner || !*owner) {
    return owner ? std::expected<std::optional<RecordRowRef>, SqliteError>(std::nullopt)
                 : std::unexpected(std::move(owner.error()));
  }
  const std::int64_t owner_id = **owner;
  switch (kind) {
  case RecordKind::Owner:
    // The id is already known; the query is there to fetch the revision.
    return row_ref(connection, "SELECT id, sync_revision FROM backup_owners WHERE id = ?1",
                   owner_id);
  case RecordKind::Device:
    return row_ref(
        connection,
        "SELECT id, sync_revision FROM backup_devices WHERE owner_id = ?1 AND pc_id = ?2", owner_id,
        as_blob(key_bytes(*second)));
  case RecordKind::Object:
  case RecordKind::Fragment: {
    auto object = row_ref(connection,
                          "SELECT id, sync_revision FROM backup_objects "
                          "WHERE owner_id = ?1 AND object_key = ?2",
                          owner_id, as_blob(key_bytes(*second)));
    // An object is the answer itself, while for a fragment it is a step on the way: an error or a
    // missing object ends the search here, otherwise its id leads to the fragment.
    if (kind == RecordKind::Object || !object || !*object) {
      return object;
    }
    return row_ref(connection,
                   "SELECT id, sync_revision FROM backup_fragments "
                   "WHERE object_id = ?1 AND fragment_index = ?2",
                   (*object)->id, *index);
  }
  case RecordKind::Holder:
    return row_ref(connection,
                   "SELECT h.rowid, h.sync_revision FROM backup_share_holders h "
                   "JOIN backup_devices d ON d.id = h.device_id "
                   "WHERE d.owner_id = ?1 AND h.pc_id = ?2 AND h.share_hash = ?3",
                   owner_id, as_blob(key_bytes(*second)), as_blob(key_bytes(*share_hash)));
  case RecordKind::Decay:
    return row_ref(
        connection,
        "SELECT id, 0 FROM backup_contribution_decay WHERE owner_id = ?1 AND source_key = ?2",
        owner_id, as_blob(key_bytes(*second)));
  }
  return std::nullopt;
}

// Returns the number of rows deleted, 0 if the id has none. No tombstone is written here.
std::expected<std::int64_t, SqliteError> delete_row(VwbConnection& connection, RecordKind kind,
                                                    std::int64_t id) {
  return connection.run_counted(delete_row_sql(kind), id);
}

std::expected<std::optional<std::int64_t>, SqliteError>
tombstone_revision(VwbConnection& connection, RecordKind kind, std::string_view record_key) {
  // Empty when the record has no tombstone, which differs from a tombstone with revision 0.
  return connection.first_int64(
      "SELECT sync_revision FROM backup_sync_tombstones WHERE kind = ?1 AND record_key = ?2",
      record_kind_text(kind), record_key);
}

std::expected<void, SqliteError> delete_tombstone(VwbConnection& connection, RecordKind kind,
                                                  std::string_view record_key) {
  // Deleting a tombstone that does not exist succeeds without effect.
  return connection.run("DELETE FROM backup_sync_tombstones WHERE kind = ?1 AND record_key = ?2",
                        record_kind_text(kind), record_key);
}

} // namespace kestrum::vwb_records
