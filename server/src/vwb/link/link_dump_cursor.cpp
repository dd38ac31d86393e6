#include "vwb/link/link_dump_cursor.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "vwb/link/link_fields.hpp"
#include "vwb/link/sync_record_loading.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

constexpr std::uint32_t kLastDumpStage = 10;

constexpr std::array<std::string_view, kLastDumpStage + 1> kDumpProbes = {
    "SELECT 1 WHERE ?1 < 1",
    "SELECT id FROM backup_owners WHERE id > ?1 ORDER BY id LIMIT 1",
    "SELECT id FROM backup_devices WHERE id > ?1 ORDER BY id LIMIT 1",
    "SELECT id FROM backup_objects WHERE id > ?1 ORDER BY id LIMIT 1",
    "SELECT id FROM backup_fragments WHERE id > ?1 ORDER BY id LIMIT 1",
    "SELECT rowid FROM backup_share_holders WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
    "SELECT rowid FROM backup_owner_tallies WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
    "SELECT id FROM backup_contribution_decay WHERE id > ?1 AND source_key IS NOT NULL ORDER BY "
    "id LIMIT 1",
    "SELECT rowid FROM backup_catalogs WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
    "SELECT rowid FROM backup_key_shares WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
    "SELECT rowid FROM backup_sync_tombstones WHERE rowid > ?1 ORDER BY rowid LIMIT 1",
};

// A rowid read again that found no row is an error of the walk, not a skip.
template <class Read>
std::expected<RecordChange, SqliteError> reread(VwbConnection& connection, std::string_view sql,
                                                std::int64_t rowid, Read&& read) {
  auto row = connection.first_row(sql, rowid);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  RowReader reader(***row);
  RecordChange change = read(reader);
  if (auto finished = reader.finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return change;
}

// The reference of the row `key` of `stage`; none for a tombstone of another kind.
std::expected<std::optional<RecordChange>, SqliteError>
reference_of(VwbConnection& connection, std::uint32_t stage, std::int64_t key) {
  switch (stage) {
  case 0:
    return record_change::Ledger{};
  case 1:
    return record_change::Owner{key};
  case 2:
    return record_change::Device{key};
  case 3:
    return record_change::Object{key};
  case 4:
    return record_change::Fragment{key};
  case 5:
    return record_change::Holder{key};
  case 6:
    return reread(connection,
                  "SELECT owner_id, server_key FROM backup_owner_tallies WHERE rowid = ?1", key,
                  [](RowReader& row) -> RecordChange {
                    return record_change::Tally{row.int64(0), row.key16(1)};
                  });
  case 7:
    return record_change::Decay{key};
  case 8:
    return reread(connection, "SELECT owner_id, pc_id FROM backup_catalogs WHERE rowid = ?1", key,
                  [](RowReader& row) -> RecordChange {
                    return record_change::Catalog{row.int64(0), row.key16(1)};
                  });
  case 9:
    return reread(connection, "SELECT owner_id FROM backup_key_shares WHERE rowid = ?1", key,
                  [](RowReader& row) -> RecordChange {
                    return record_change::KeyShare{row.int64(0)};
                  });
  default: {
    std::string kind_word;
    auto change = reread(
        connection, "SELECT kind, record_key FROM backup_sync_tombstones WHERE rowid = ?1", key,
        [&kind_word](RowReader& row) -> RecordChange {
          kind_word = row.text(0);
          return record_change::Tombstone{RecordKind::Owner, row.text(1)};
        });
    if (!change) {
      return std::unexpected(std::move(change.error()));
    }
    const auto kind = vwb_link::parse_vwb_tombstone_kind(kind_word);
    if (!kind) {
      return std::nullopt;
    }
    std::get<record_change::Tombstone>(*change).kind = *kind;
    return std::optional<RecordChange>(std::move(*change));
  }
  }
}

} // namespace

std::expected<std::optional<VwbLinkRecord>, SqliteError>
next_link_dump_record(VwbConnection& connection, VwbLinkDumpCursor& cursor) {
  while (cursor.stage <= kLastDumpStage) {
    auto probed = connection.first_int64(kDumpProbes[cursor.stage], cursor.last_key);
    if (!probed) {
      return std::unexpected(std::move(probed.error()));
    }
    if (!*probed) {
      ++cursor.stage;
      cursor.last_key = 0;
      continue;
    }
    cursor.last_key = cursor.stage == 0 ? 1 : **probed;
    auto reference = reference_of(connection, cursor.stage, cursor.last_key);
    if (!reference) {
      return std::unexpected(std::move(reference.error()));
    }
    if (!*reference) {
      continue;
    }
    auto record = load_sync_record(connection, **reference);
    if (!record) {
      return std::unexpected(std::move(record.error()));
    }
    if (*record) {
      return record;
    }
  }
  return std::nullopt;
}

} // namespace kestrum::vwb_records
