#pragma once

// The stored channel runtime policy: the single `channel_runtime_policy` row of the main
// database, read with its range rules, written under its own revision, and handed to
// the live holder (settings/channel_runtime_policy.hpp).
//
// The row's revision rises by exactly one per successful write; a write names the
// revision it is based on and fails with RevisionConflict, changing nothing, when
// another write came first. The OpenNap channel-settings apply (all seven columns, in
// the settings transaction) is the other writer; both check the same ranges.
//
// Errors (ChannelStoreError):
//   Persistence           the connection could not be opened
//   Storage               the statement failed, or a column is not an INTEGER
//   InvalidChannelPolicy  the stored row is missing or breaks a range; a value given to
//                         save is out of range
//   RevisionConflict      the stored revision is not the expected one (or the row is gone)
//   RevisionOverflow      the expected revision is 2^64 - 1 (refused before anything
//                         else), or its successor does not fit the stored signed 64-bit
//                         column (refused once the connection is open)
//
// Each function opens its own connection and blocks: asynchronous callers run them on
// the blocking-work pool. No lock is taken here; any thread may call them at any time.

#include <cstdint>
#include <expected>

#include "channels/records/channel_store_error.hpp"
#include "persistence/database/database.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

// The stored policy, read outside any explicit transaction.
[[nodiscard]] std::expected<ChannelRuntimePolicy, ChannelStoreError>
load_channel_runtime_policy(const Database& database);

// Writes the four limits with revision expected + 1 in one UPDATE naming the expected
// revision, leaving the two anonymous fields as stored, and answers the policy as saved:
// the new revision, the given limits and the anonymous fields read back. Ranges: at most
// 15 channels per user, at most 1023 in total, at least 1 public byte. A failure of the
// read-back leaves the row written.
[[nodiscard]] std::expected<ChannelRuntimePolicy, ChannelStoreError>
save_channel_runtime_policy(const Database& database, std::uint64_t expected_revision,
                            bool allow_dynamic_create, std::uint8_t max_channels_per_user,
                            std::uint16_t max_channels_total,
                            std::uint16_t max_channel_public_bytes);

// Saves as save_channel_runtime_policy does and then applies the saved policy to
// `control`, so the live policy never runs ahead of the stored one. A failed save
// leaves both as they were; after a successful save the control holds at least the
// saved revision.
[[nodiscard]] std::expected<ChannelRuntimePolicy, ChannelStoreError>
save_and_apply_channel_runtime_policy(const Database& database,
                                      ChannelRuntimePolicyControl& control,
                                      std::uint64_t expected_revision, bool allow_dynamic_create,
                                      std::uint8_t max_channels_per_user,
                                      std::uint16_t max_channels_total,
                                      std::uint16_t max_channel_public_bytes);

} // namespace kestrum
