#include "vwb/records/ledger_tallies.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vwb/records/row_reader.hpp"

namespace kestrum {
namespace {

// A single-row read of one key column, prepared afresh; no row is NoRows.
template <std::size_t N, class... Params>
std::expected<std::array<std::uint8_t, N>, SqliteError>
read_key(VwbConnection& connection, std::string_view sql, const Params&... params) {
  auto statement = connection.raw().prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(params...); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  if constexpr (N == 16) {
    return read_key16_column(0, statement->read_blob_view(0));
  } else {
    return read_key32_column(0, statement->read_blob_view(0));
  }
}

// The upsert of one counter, one fixed text per column.
std::string_view tally_upsert_sql(TallyKind kind) noexcept {
  switch (kind) {
  case TallyKind::Accept:
    return "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes) VALUES (?1, ?2, "
           "?3) "
           "ON CONFLICT(owner_id, server_key) DO UPDATE SET accept_bytes = accept_bytes + "
           "excluded.accept_bytes";
  case TallyKind::Alias:
    return "INSERT INTO backup_owner_tallies (owner_id, server_key, alias_bytes) VALUES (?1, ?2, "
           "?3) "
           "ON CONFLICT(owner_id, server_key) DO UPDATE SET alias_bytes = alias_bytes + "
           "excluded.alias_bytes";
  case TallyKind::Assist:
    return "INSERT INTO backup_owner_tallies (owner_id, server_key, assist_bytes) VALUES (?1, ?2, "
           "?3) "
           "ON CONFLICT(owner_id, server_key) DO UPDATE SET assist_bytes = assist_bytes + "
           "excluded.assist_bytes";
  case TallyKind::Restore:
    return "INSERT INTO backup_owner_tallies (owner_id, server_key, restore_bytes) VALUES (?1, ?2, "
           "?3) "
           "ON CONFLICT(owner_id, server_key) DO UPDATE SET restore_bytes = restore_bytes + "
           "excluded.restore_bytes";
  case TallyKind::Deducted:
    return "INSERT INTO backup_owner_tallies (owner_id, server_key, deducted_bytes) VALUES (?1, "
           "?2, "
           "?3) ON CONFLICT(owner_id, server_key) DO UPDATE SET deducted_bytes = deducted_bytes + "
           "excluded.deducted_bytes";
  }
  return {};
}

} // namespace

namespace vwb_records {

std::expected<BackupKey16, SqliteError> ledger_key(VwbConnection& connection) {
  return read_key<16>(connection, "SELECT ledger_key FROM backup_ledger WHERE id = 1");
}

std::expected<BackupKey32, SqliteError> mark_key(VwbConnection& connection) {
  return read_key<32>(connection, "SELECT mark_key FROM backup_ledger WHERE id = 1");
}

std::expected<BackupKey16, SqliteError> server_key(VwbConnection& connection) {
  return read_key<16>(connection, "SELECT server_key FROM backup_server_storage WHERE id = 1");
}

std::expected<BackupKey32, SqliteError> owner_key(VwbConnection& connection,
                                                  std::int64_t owner_id) {
  return read_key<32>(connection, "SELECT owner_key FROM backup_owners WHERE id = ?1", owner_id);
}

std::expected<std::vector<BackupKey32>, SqliteError>
owner_keys(VwbConnection& connection, std::span<const std::int64_t> owner_ids) {
  std::vector<BackupKey32> keys;
  if (owner_ids.empty()) {
    return keys;
  }
  keys.reserve(owner_ids.size());
  const std::string list = json_id_list(owner_ids);
  auto statement = connection.bound("SELECT owner_key, id FROM backup_owners WHERE id IN (SELECT "
                                    "value FROM json_each(?1)) ORDER BY id",
                                    list);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    // Rows come in id order, so a gap shows as the next wanted id coming later.
    if (keys.size() == owner_ids.size() || row.int64(1) != owner_ids[keys.size()]) {
      return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
    }
    auto key = read_key32_column(0, (*statement)->read_blob_view(0));
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    keys.push_back(*key);
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  if (keys.size() != owner_ids.size()) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  return keys;
}

std::expected<std::optional<VwbOwnerIdentity>, SqliteError> owner_identity(VwbConnection& connection,
                                                                        std::int64_t owner_id) {
  auto row = connection.first_row("SELECT username_key, owner_key FROM backup_owners WHERE id = ?1",
                                  owner_id);
  if (!row || !*row) {
    return row ? std::expected<std::optional<VwbOwnerIdentity>, SqliteError>(std::nullopt)
               : std::unexpected(std::move(row.error()));
  }
  auto name = (**row)->read_text(0);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  auto key = read_key32_column(1, (**row)->read_blob_view(1));
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return VwbOwnerIdentity{std::move(*name), *key};
}

std::expected<std::optional<CatalogRevision>, SqliteError>
catalog_revision(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  auto statement = connection.raw().prepare(
      "SELECT revision, length(body) FROM backup_catalogs WHERE owner_id = ?1 AND pc_id = ?2");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(owner_id, as_blob(key_bytes(pc_id))); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto stepped = statement->step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  if (!*stepped) {
    return std::nullopt;
  }
  auto revision = statement->read_int64(0);
  auto length = statement->read_int64(1);
  if (!revision || !length) {
    return std::unexpected(!revision ? revision.error() : length.error());
  }
  return CatalogRevision{static_cast<std::uint64_t>(std::max<std::int64_t>(*revision, 0)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(*length, 0))};
}

std::expected<void, SqliteError> add_tally(RecordTransaction& transaction, std::int64_t owner_id,
                                           TallyKind kind, std::int64_t amount) {
  if (amount <= 0) {
    return {};
  }
  if (!transaction.cached_server_key()) {
    auto key = server_key(transaction.connection());
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    transaction.cache_server_key(*key);
  }
  const BackupKey16 key = *transaction.cached_server_key();
  if (auto ran = transaction.connection().run(tally_upsert_sql(kind), owner_id,
                                              as_blob(key_bytes(key)), amount);
      !ran) {
    return ran;
  }
  transaction.note_change(record_change::Tally{owner_id, key});
  return {};
}

std::expected<std::vector<KeyedOwnerIdentity>, SqliteError>
collect_owner_identities(VwbConnection& connection, std::span<const OwnerIdentityEntry> entries) {
  std::vector<KeyedOwnerIdentity> identities;
  identities.reserve(entries.size());
  for (const OwnerIdentityEntry& entry : entries) {
    auto identity = owner_identity(connection, entry.owner_id);
    if (!identity) {
      return std::unexpected(std::move(identity.error()));
    }
    if (*identity) {
      identities.push_back({std::move(**identity), entry.key});
    }
  }
  return identities;
}

} // namespace vwb_records
} // namespace kestrum
