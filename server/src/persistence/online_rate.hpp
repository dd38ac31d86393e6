#pragma once

// Online-rate accounting: the per-account rate of time spent online, kept in
// `user_online_rates`. Only what the account store needs so far lives here.

#include <expected>
#include <string_view>

#include "persistence/sqlite.hpp"

namespace kestrum {

// Removes the online-rate row of the account `user_id` (16 bytes, bound as a BLOB) on the
// caller's connection, inside the caller's transaction: "DELETE FROM user_online_rates
// WHERE user_id = ?1". A missing row is not an error; a failure is the statement's.
[[nodiscard]] std::expected<void, SqliteError> delete_user_online_rate(Connection& connection,
                                                                       std::string_view user_id);

} // namespace kestrum
