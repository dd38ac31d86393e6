#pragma once

// The point store's operations on a caller's connection: reading the "points" settings
// section, creating an account's balance row, and the one-time rewrite of a stored
// "points" document by the schema migration "point-negative-limit-v60".
//
// None of them opens a connection or a transaction of its own; they run inside the
// caller's (account creation, the migration run). Errors are PointError values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/point_settings.hpp"
#include "persistence/points/point_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The epoch time written for an account built from another server's data, so that any
// balance a linked server reports for it counts as newer.
inline constexpr std::string_view kPointEpochTimestamp = "1970-01-01T00:00:00.000Z";

struct StoredPointSettings {
  std::int64_t revision = 0;
  PointSettings settings;
  friend bool operator==(const StoredPointSettings&, const StoredPointSettings&) = default;
};

// The revision and settings of the "points" section, read on the caller's connection.
// None when there is no row, the revision is negative, the text does not read as
// PointSettings or the settings fail validate_point_settings: an unusable document is
// reported like a missing one. A SQLite failure is Storage.
[[nodiscard]] std::expected<std::optional<StoredPointSettings>, PointError>
load_point_settings(Connection& connection);

// Creates the account row of `user_id` with the `initialGrant` of the settings read on
// the same connection (the `enabled` switch is not consulted). The update time is now,
// or the epoch when `epoch_stamped`. Errors: InvalidSettings when the settings are
// missing or unusable; Storage for any SQLite failure (an existing row included).
// Replaces the "points" document under an optimistic revision check, in an IMMEDIATE
// transaction of its own on `connection`: the row is written only while its revision
// is `expected_revision`, and then carries the next one (updater "point-repository").
// InvalidSettings when validate_point_settings fails; RevisionConflict when the expected
// revision is negative or has no successor, or when the stored revision differs (a
// missing row too: only the migrations create it); Storage for a SQLite failure. The
// row is unchanged on every error.
[[nodiscard]] std::expected<StoredPointSettings, PointError>
save_point_settings(Connection& connection, std::int64_t expected_revision,
                    const PointSettings& settings);

[[nodiscard]] std::expected<void, PointError>
insert_point_account(Connection& connection, std::string_view user_id, bool epoch_stamped);

// The rewrite of a stored "points" text that completes `negativeLimit`: the text must be
// a JSON object; when it has no `negativeLimit` the default document's value (0) is
// added, an existing value is kept; the object is read as PointSettings (document rules
// only) and written in full, in canonical key order. None when the text is not an object
// or does not read.
[[nodiscard]] std::optional<std::string>
upgrade_point_settings_negative_limit(std::string_view stored);

} // namespace kestrum
