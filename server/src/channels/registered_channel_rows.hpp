#pragma once

// The row readers and the ban list writer of the registered channel store, run on a
// connection the store operation already holds (inside its transaction). The rules they
// enforce are those of registered_channel_store.hpp. Each blocks on SQLite; a
// Connection belongs to one thread, so these run on the caller's.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_definition.hpp"
#include "channels/records/channel_store_error.hpp"
#include "channels/records/registered_channel_snapshot.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Every `registered_channels` row in display order, as definitions, with the operator
// and voice names checked in the given user-name mode. Degraded operator lists are
// logged and repaired in the result (never in the database).
[[nodiscard]] std::expected<std::vector<ChannelDefinition>, ChannelStoreError>
read_registered_channel_rows(Connection& connection, bool multibyte_user_names);

// Every `channel_bans` row, grouped by channel key.
[[nodiscard]] std::expected<ChannelBanMap, ChannelStoreError>
read_channel_ban_rows(Connection& connection);

// Replaces the ban rows of the channel stored as `channel_name` with `bans`, positions
// 0, 1, 2, ... in list order. An empty ban is InvalidChannel; a ban equal to an earlier
// one ignoring ASCII case breaks the table's UNIQUE constraint (Storage). The caller's
// transaction makes a failure leave nothing behind.
[[nodiscard]] std::expected<void, ChannelStoreError>
write_channel_ban_list(Connection& connection, std::string_view channel_name,
                       std::span<const std::string> bans);

} // namespace kestrum
