#pragma once

// The migration catalogue of the main database: the built-in, ordered list of the 69
// numbered migrations and the schema checkpoint that follows each.
//
// A migration's name is what the ledger column `schema_migrations.checksum` stores and
// what every later open compares byte for byte, so each name is fixed for good; a new
// schema change is always a new entry at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The schema version this build migrates to (the last built-in migration).
inline constexpr std::int64_t kTargetSchemaVersion = 69;

// Entry i - 1 is the name of version i.
inline constexpr std::array<std::string_view, 69> kMigrations{
    "foundation-v1",
    "app-settings-v2",
    "protocol-locale-v3",
    "registered-channels-v4",
    "channel-membership-v5",
    "channel-public-v6",
    "login-policy-v7",
    "user-state-v8",
    "audit-events-v9",
    "metric-buckets-v10",
    "log-output-settings-v11",
    "admin-read-models-v12",
    "admin-read-revisions-v13",
    "linked-servers-v14",
    "linked-server-revisions-v15",
    "link-sync-fields-v16",
    "link-sync-revisions-v17",
    "link-runtime-settings-v18",
    "registration-presence-v19",
    "point-ledger-v20",
    "point-ledger-restrictive-fks-v21",
    "point-history-revisions-v22",
    "point-balance-only-v23",
    "channel-operators-v24",
    "channel-bans-v25",
    "channel-modes-v26",
    "channel-voices-v27",
    "friend-accounts-v28",
    "link-redirect-settings-v29",
    "credential-encoding-v30",
    "accept-remote-users-v31",
    "announcement-delivery-v32",
    "announcement-sender-guard-v33",
    "announcement-sender-key-v34",
    "role-label-reservation-v35",
    "client-software-stats-v36",
    "channel-motd-v37",
    "filename-block-rules-v38",
    "sync-blocks-v39",
    "max-direct-links-v40",
    "msgserv-messages-v41",
    "password-deny-entries-v42",
    "user-id-deny-entries-v43",
    "anonymous-channel-v44",
    "anonymous-channel-policy-v45",
    "login-consent-v46",
    "smtp-settings-v47",
    "access-control-rules-v48",
    "access-ban-provenance-v49",
    "generated-password-v50",
    "password-recovery-v51",
    "smtp-sender-v52",
    "meta-ports-v53",
    "link-auth-mode-v54",
    "link-alias-v55",
    "winmx-abolition-v56",
    "max-sessions-ceiling-v57",
    "filename-block-literal-rules-v58",
    "link-network-build-v59",
    "point-negative-limit-v60",
    "guild-peers-v61",
    "admin-access-lan-v62",
    "last-seen-unification-v63",
    "metric-kpi-columns-v64",
    "user-online-rates-v65",
    "link-tls-fingerprint-v66",
    "users-deletion-v67",
    "link-placeholder-balance-v68",
    "account-version-v69",
};
static_assert(kMigrations.size() == kTargetSchemaVersion);

// The name of `version` (1 to 69).
[[nodiscard]] constexpr std::string_view migration_name(std::int64_t version) {
  return kMigrations.at(static_cast<std::size_t>(version - 1));
}

// The checkpoint that runs after `version` (1 to 69), or none: versions 3, 7, 11, 20 to
// 22 and 44 to 58 have none; 34 and 35 share checkpoint 33, and 68 runs checkpoint 67.
[[nodiscard]] std::optional<int> migration_checkpoint(std::int64_t version) noexcept;

// The checkpoint that covers the whole final schema; it alone runs when a database is
// already at the target version.
inline constexpr int kLastSchemaCheckpoint = 69;

} // namespace kestrum
