#pragma once

// The registry's identities and contribution counters: the two secret keys of the one
// ledger row (the ledger key, key material of owner proofs, and the mark key of holder
// assignments), this server's key, owners' identities, catalog revisions, tombstone
// revisions, and the five per-owner byte counters.
//
// Each server adds to its counters only in its own row of backup_owner_tallies (its
// server key); rows of other servers arrive by replication. An owner's totals are its own
// five columns plus the sums of its tally rows over all servers (kOwnerTotalsColumns over
// "backup_owners o" with kOwnerTalliesJoin).
//
// The reads run on the caller's connection: the single-row reads (ledger_key, mark_key,
// server_key, owner_key) prepare their statements afresh and report a missing row as
// NoRows; owner_identity and catalog_revision answer none for a missing row. A stored key
// of another length than its column's is WrongColumnType. Blocking.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

enum class TallyKind : std::uint8_t { Accept, Alias, Assist, Restore, Deducted };

inline constexpr std::string_view kOwnerTotalsColumns =
    "o.accept_bytes + COALESCE(t.accept, 0), o.alias_bytes + COALESCE(t.alias, 0), "
    "o.assist_bytes + COALESCE(t.assist, 0), o.restore_bytes + COALESCE(t.restore, 0), "
    "o.deducted_bytes + COALESCE(t.deducted, 0)";
inline constexpr std::string_view kOwnerTalliesJoin =
    "LEFT JOIN (SELECT owner_id, SUM(accept_bytes) AS accept, SUM(alias_bytes) AS alias, "
    "SUM(assist_bytes) AS assist, SUM(restore_bytes) AS restore, SUM(deducted_bytes) AS deducted "
    "FROM backup_owner_tallies GROUP BY owner_id) t ON t.owner_id = o.id";

struct CatalogRevision {
  std::uint64_t revision = 0;   // below 0 reads as 0
  std::uint64_t body_bytes = 0; // below 0 reads as 0
  friend bool operator==(const CatalogRevision&, const CatalogRevision&) = default;
};

namespace vwb_records {

[[nodiscard]] std::expected<BackupKey16, SqliteError> ledger_key(VwbConnection& connection);
[[nodiscard]] std::expected<BackupKey32, SqliteError> mark_key(VwbConnection& connection);
[[nodiscard]] std::expected<BackupKey16, SqliteError> server_key(VwbConnection& connection);
[[nodiscard]] std::expected<BackupKey32, SqliteError> owner_key(VwbConnection& connection,
                                                                std::int64_t owner_id);
// The owner keys of `owner_ids` (ascending, each once) in one read, in that order; an id
// without its owner row is NoRows, and a key is read as owner_key reads it.
[[nodiscard]] std::expected<std::vector<BackupKey32>, SqliteError>
owner_keys(VwbConnection& connection, std::span<const std::int64_t> owner_ids);

[[nodiscard]] std::expected<std::optional<VwbOwnerIdentity>, SqliteError>
owner_identity(VwbConnection& connection, std::int64_t owner_id);

// Entries (owner id, a 16-byte key that goes along) to (identity, key), in entry order;
// an entry whose owner row is gone is left out, and the first SQLite error is the result.
struct OwnerIdentityEntry {
  std::int64_t owner_id = 0;
  BackupKey16 key{};
};
struct KeyedOwnerIdentity {
  VwbOwnerIdentity identity;
  BackupKey16 key{};
  friend bool operator==(const KeyedOwnerIdentity&, const KeyedOwnerIdentity&) = default;
};
[[nodiscard]] std::expected<std::vector<KeyedOwnerIdentity>, SqliteError>
collect_owner_identities(VwbConnection& connection, std::span<const OwnerIdentityEntry> entries);

[[nodiscard]] std::expected<std::optional<CatalogRevision>, SqliteError>
catalog_revision(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);

// Adds `amount` to counter `kind` of the owner's row for this server (made with the
// other counters at 0 when missing) and notes a Tally change. An amount of 0 or below
// does nothing. The server key is read once per transaction (again only after a failed
// read). Callers cap unsigned amounts at 2^63 - 1.
[[nodiscard]] std::expected<void, SqliteError> add_tally(RecordTransaction& transaction,
                                                         std::int64_t owner_id, TallyKind kind,
                                                         std::int64_t amount);

} // namespace vwb_records
} // namespace kestrum
