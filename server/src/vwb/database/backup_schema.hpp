#pragma once

// The schema of "vwb-backup.sqlite": seven numbered steps, each a batch of statements
// that one transaction runs before it sets `PRAGMA user_version` to the step's number.
// A new file is at version 0; version 7 is current.
//
// Version 7 holds thirteen tables: backup_owners, backup_devices, backup_objects,
// backup_fragments, backup_share_holders, backup_contribution_decay, backup_catalogs,
// backup_key_shares, backup_ledger, backup_server_storage, backup_catalog_uploads,
// backup_owner_tallies and backup_sync_tombstones. Every `_at` column is Unix seconds,
// every key a blob of fixed length (owner keys, hashes and Merkle roots 32 bytes, the
// other keys 16) and every byte counter non-negative, each enforced by a CHECK; deleting
// an owner deletes everything scoped to it through ON DELETE CASCADE, which needs the
// connection's foreign keys on. Steps 1 to 6 also kept the server's own fragments and
// the storage areas of linked servers in two tables of their own; step 6 moves those
// fragments to an owner "!console-<hex of the server key>" with one device, and step 7
// drops both tables and the rate columns of backup_server_storage.
//
// Pure data; the open (registry_open.hpp) runs the steps.

#include <string_view>

namespace kestrum {

inline constexpr int kVwbSchemaVersion = 7;

// The statements of step `step` (1 to 7); an empty text for any other number.
[[nodiscard]] std::string_view vwb_schema_step(int step) noexcept;

} // namespace kestrum
