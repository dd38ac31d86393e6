/*
 * Loads and saves the single row of channel runtime policy, guarded by a revision number that goes
 * up by one with each save. A load rejects a row with any value out of range, so callers get a
 * usable policy or an error. A save succeeds only against the revision the caller last saw, then
 * reads the row back for the fields it does not write. The combined function hands the policy to
 * the running control once the save has succeeded.
 */
#include "channels/channel_runtime_policy_store.hpp"

#include <limits>
#include <utility>

#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

constexpr std::string_view kSelectPolicy =
    "SELECT revision, allow_dynamic_create, max_channels_per_user, max_channels_total, "
    "max_channel_public_bytes, anonymous_leech_identity, anonymous_user_cap FROM "
    "channel_runtime_policy WHERE singleton = 1";
// The revision in the WHERE clause makes check and write one statement, so no other save can slip
// in between. The two anonymous columns are not set here and keep their stored values.
constexpr std::string_view kUpdatePolicyLimits =
    "UPDATE channel_runtime_policy SET revision = ?1, allow_dynamic_create = ?2, "
    "max_channels_per_user = ?3, max_channels_total = ?4, max_channel_public_bytes = ?5 WHERE "
    "singleton = 1 AND revision = ?6";

} // namespace

std::expected<ChannelRuntimePolicy, ChannelStoreError>
load_channel_runtime_policy(const Database& database) {
  // Read for every join: a reused connection spares it the schema parse of a new one,
  // and its kept statement the compiling.
  auto lease = database.lease_connection();
  if (!lease) {
    return std::unexpected(ChannelStoreError::open_failed(std::move(lease.error())));
  }
  auto statement = lease->prepare(kSelectPolicy);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // A missing row is reported as an invalid policy, not as a database error; no defaults are put
  // in its place.
  if (auto row = (*statement)->step_row(); !row) {
    if (is_no_rows(row.error())) {
      return channel_store_failure(StoreKind::InvalidChannelPolicy);
    }
    return std::unexpected(std::move(row.error()));
  }
  ColumnReader columns(**statement);
  const std::int64_t revision = columns.integer(0);
  const std::int64_t allow_dynamic_create = columns.integer(1);
  const std::int64_t per_user = columns.integer(2);
  const std::int64_t total = columns.integer(3);
  const std::int64_t public_bytes = columns.integer(4);
  const std::int64_t leech_identity = columns.integer(5);
  const std::int64_t anonymous_cap = columns.integer(6);
  // One test after the seven reads covers them all, and it must come before any of the values is
  // used.
  if (const auto& failed = columns.error()) {
    return std::unexpected(*failed);
  }
  // These checks must precede the narrowing casts below: a total of 65537 cast to 16 bits
  // unchecked would become 1.
  if (revision < 1 || !stored_flag(allow_dynamic_create) ||
      !stored_flag(leech_identity) ||
      !channel_limits_in_range(per_user, total, public_bytes) ||
      !anonymous_user_cap_in_range(anonymous_cap)) {
    return channel_store_failure(StoreKind::InvalidChannelPolicy);
  }
  return ChannelRuntimePolicy{
      .revision = static_cast<std::uint64_t>(revision),
      .allow_dynamic_create = allow_dynamic_create == 1,
      .max_channels_per_user = static_cast<std::uint8_t>(per_user),
      .max_channels_total = static_cast<std::uint16_t>(total),
      .max_channel_public_bytes = static_cast<std::uint16_t>(public_bytes),
      .anonymous_leech_identity = leech_identity == 1,
      .anonymous_user_cap = static_cast<std::uint16_t>(anonymous_cap),
  };
}

std::expected<ChannelRuntimePolicy, ChannelStoreError>
save_channel_runtime_policy(const Database& database, std::uint64_t expected_revision,
                            bool allow_dynamic_create, std::uint8_t max_channels_per_user,
                            std::uint16_t max_channels_total,
                            std::uint16_t max_channel_public_bytes) {
  // Keeps expected_revision + 1 from wrapping round to 0.
  if (expected_revision == std::numeric_limits<std::uint64_t>::max()) {
    return channel_store_failure(StoreKind::RevisionOverflow);
  }
  if (!channel_limits_in_range(max_channels_per_user, max_channels_total,
                               max_channel_public_bytes)) {
    return channel_store_failure(StoreKind::InvalidChannelPolicy);
  }
  {
    auto connection = database.open_connection();
    if (!connection) {
      return std::unexpected(ChannelStoreError::open_failed(std::move(connection.error())));
    }
    // The column holds a signed 64-bit integer, so the next revision must fit in one. An expected
    // revision of 9223372036854775806 still passes, as its successor is the largest such value;
    // one higher is refused.
    if (expected_revision >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return channel_store_failure(StoreKind::RevisionOverflow);
    }
    auto updated = execute_counted(
        *connection, kUpdatePolicyLimits, expected_revision + 1, flag_column(allow_dynamic_create),
        std::int64_t{max_channels_per_user}, std::int64_t{max_channels_total},
        std::int64_t{max_channel_public_bytes}, expected_revision);
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // With revision 7 stored, a save expecting 7 changes one row and leaves 8. A second save that
    // also expects 7 then matches no row, counts 0 and gets RevisionConflict, with the first
    // save's limits intact. A missing row ends the same way.
    if (*updated != 1) {
      return channel_store_failure(StoreKind::RevisionConflict);
    }
  }
  // The connection used for the update is closed with the block above before the load leases one.
  auto stored = load_channel_runtime_policy(database);
  if (!stored) {
    return stored;
  }
  // The revision and limits are those this call wrote, not those read back, so a save landing in
  // between cannot pass for this one. Only the anonymous fields come from the reload.
  return ChannelRuntimePolicy{
      .revision = expected_revision + 1,
      .allow_dynamic_create = allow_dynamic_create,
      .max_channels_per_user = max_channels_per_user,
      .max_channels_total = max_channels_total,
      .max_channel_public_bytes = max_channel_public_bytes,
      .anonymous_leech_identity = stored->anonymous_leech_identity,
      .anonymous_user_cap = stored->anonymous_user_cap,
  };
}

std::expected<ChannelRuntimePolicy, ChannelStoreError> save_and_apply_channel_runtime_policy(
    const Database& database, ChannelRuntimePolicyControl& control, std::uint64_t expected_revision,
    bool allow_dynamic_create, std::uint8_t max_channels_per_user, std::uint16_t max_channels_total,
    std::uint16_t max_channel_public_bytes) {
  auto saved = save_channel_runtime_policy(database, expected_revision, allow_dynamic_create,
                                           max_channels_per_user, max_channels_total,
                                           max_channel_public_bytes);
  // On any error the control is left alone and keeps the policy it had.
  if (saved) {
    control.apply_policy(*saved);
  }
  return saved;
}

} // namespace kestrum
