#pragma once

// Catalogs, catalog uploads and key shares: an owner keeps one catalog per PC (an opaque
// body its client uploads in numbered chunks, joined in sequence order once all have
// arrived) and one key share (an opaque byte string replaced only by a higher revision).
// Neither body is read here. Writes that change replicated records note Catalog or
// KeyShare in the caller's RecordTransaction; every SQLite error is returned as it is.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct CatalogEntry {
  BackupKey16 pc_id{};
  std::uint64_t revision = 0;
  std::string body;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

enum class VwbCatalogUploadOutcome : std::uint8_t { NotStored, Stored, Incomplete };

struct UserOwnerSummary {
  std::optional<std::string> credential_id;
  std::array<std::uint8_t, 8> key_prefix{}; // the owner key's first 8 bytes, as stored
  friend bool operator==(const UserOwnerSummary&, const UserOwnerSummary&) = default;
};

// Stores the share unless the stored one has the same or a higher revision; KeyShare is
// noted either way.
[[nodiscard]] std::expected<void, SqliteError> upsert_key_share(RecordTransaction& transaction,
                                                                std::int64_t owner_id,
                                                                std::uint64_t revision,
                                                                std::string_view share);

// One chunk; a second chunk with the same key and sequence is the primary-key error.
[[nodiscard]] std::expected<void, SqliteError>
insert_catalog_chunk(VwbConnection& connection, const BackupKey16& upload_key,
                     std::int64_t owner_id, const BackupKey16& pc_id, std::uint64_t revision,
                     std::uint64_t sequence, std::string_view chunk, std::int64_t received_at);
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
catalog_upload_bytes(VwbConnection& connection, const BackupKey16& upload_key);

// A linked server's upload: stored when its sequences are exactly 0 to n - 1 and no
// catalog of a revision as high is stored; its chunks are deleted in every case.
[[nodiscard]] std::expected<VwbCatalogUploadOutcome, SqliteError>
finish_link_catalog_upload(RecordTransaction& transaction, const BackupKey16& upload_key,
                           std::uint64_t expected_chunks);
// A client's upload, already checked by the registry: joined, noted, deleted; the rows
// deleted.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
store_catalog_upload(RecordTransaction& transaction, const BackupKey16& upload_key);
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
delete_catalog_upload(VwbConnection& connection, const BackupKey16& upload_key);
// Deletes every upload whose key is not in `keep`; the list goes to SQL as a JSON array
// this function writes from the keys themselves. The rows deleted.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
prune_catalog_uploads(VwbConnection& connection, std::span<const BackupKey16> keep);

struct StoredKeyShare {
  std::uint64_t revision = 0;
  std::string share;
  friend bool operator==(const StoredKeyShare&, const StoredKeyShare&) = default;
};

[[nodiscard]] std::expected<std::optional<StoredKeyShare>, SqliteError>
owner_key_share(VwbConnection& connection, std::int64_t owner_id);

[[nodiscard]] std::expected<std::vector<CatalogEntry>, SqliteError>
owner_catalogs(VwbConnection& connection, std::int64_t owner_id);

// The username key's owner by (clear pending, effective last seen, id), where a present
// owner counts as seen at least at `reference_time`; none without an owner.
[[nodiscard]] std::expected<std::optional<UserOwnerSummary>, SqliteError>
current_owner_of_user(VwbConnection& connection, std::string_view username_key,
                      std::int64_t reference_time,
                      const std::function<bool(std::int64_t)>& present);

} // namespace kestrum::vwb_records
