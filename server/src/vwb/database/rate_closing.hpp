#pragma once

// Closing the device online rates when the registry is opened: the time the server was
// down must not count as time the devices were online (or offline). Every device of a
// real user (not of an owner whose username key begins "!console-", the server's own
// storage participant) is closed as users' rates are (close_stored_rate,
// persistence/accounts/online_rate.hpp): assumed to have stayed in its recorded state until the
// server was last alive, never before its settled time u nor after now, its rate is
// brought to t = min(max(u, now), max(u, last_alive)) (t = u without a last-alive time)
// and then recorded offline as of max(t, now).
//
// Blocking; runs in one BEGIN IMMEDIATE transaction on the caller's connection, rolled
// back on any failure.

#include <cstdint>
#include <expected>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The number of devices that were recorded online (every selected device is updated).
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
close_device_rates(Connection& connection, std::int64_t now, std::optional<std::int64_t> last_alive,
                   std::uint32_t days);

} // namespace kestrum
