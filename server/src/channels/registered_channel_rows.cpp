/*
 * Turns stored channel and ban rows into checked values, and writes the ban list of one channel.
 * Channel rows pass through a raw row struct first, so that the rules are checked on the stored
 * integers before anything is narrowed or made a bool. Both readers rely on the ORDER BY of their
 * query: they compare each stored position with a running count, so a gap or a repeat fails the
 * whole read. Operator lists are the exception to this strictness, being trimmed and logged
 * instead. No transaction is opened here, so a failed write is undone only by the caller's.
 */
#include "channels/registered_channel_rows.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

// The column order is the one read_stored_channel_row reads by index, and the sort is what lets
// definition_of_row compare sort_order with the row count.
constexpr std::string_view kSelectChannelRows =
    "SELECT name, topic, is_private, min_level, sort_order, member_limit, operators_json, "
    "is_moderated, is_topic_changeable, voices_json, motd, is_anonymous, anonymous_label FROM "
    "registered_channels ORDER BY sort_order ASC";
// Sorted by position within a channel, so the bans of each list arrive as 0, 1, 2 and can be
// appended.
constexpr std::string_view kSelectBanRows =
    "SELECT channel_name, ban, sort_order FROM channel_bans ORDER BY channel_name, sort_order";
constexpr std::string_view kDeleteChannelBans = "DELETE FROM channel_bans WHERE channel_name = ?1";
constexpr std::string_view kInsertChannelBan =
    "INSERT INTO channel_bans (channel_name, ban, sort_order) VALUES (?1, ?2, ?3)";

// One `registered_channels` row as stored, before its rules are checked.
struct StoredChannelRow {
  std::string name;
  std::string topic;
  // The flags stay raw integers so that definition_of_row can refuse a bad value; a bool here
  // would hide it.
  std::int64_t is_private = 0;
  std::int64_t min_level = 0;
  std::int64_t sort_order = 0;
  std::int64_t member_limit = 0;
  std::string operators_json;
  std::int64_t is_moderated = 0;
  std::int64_t is_topic_changeable = 0;
  std::string voices_json;
  std::string motd;
  std::int64_t is_anonymous = 0;
  std::string anonymous_label;
};

// Reads thirteen columns from index 0; a column added to the query must be added at the same place
// here.
[[nodiscard]] std::expected<StoredChannelRow, ChannelStoreError>
read_stored_channel_row(const Statement& row) {
  return read_row<StoredChannelRow, ChannelStoreError>(
      row, [](ColumnReader& columns, StoredChannelRow& stored) {
        columns.columns(0, stored.name, stored.topic, stored.is_private, stored.min_level,
                        stored.sort_order, stored.member_limit, stored.operators_json,
                        stored.is_moderated, stored.is_topic_changeable, stored.voices_json,
                        stored.motd, stored.is_anonymous, stored.anonymous_label);
      });
}

// Reports only: the caller goes on with the names it could keep.
void log_degraded_operators(std::string_view channel, std::string_view reason) {
  DiagnosticLine("KESTRUM_CHANNEL_OPERATORS_DEGRADED")
      .field("channel", channel)
      .field("reason", reason)
      .emit();
}

// The stored operator list with what cannot be kept dropped and logged.
[[nodiscard]] std::vector<std::string> readable_operators(const StoredChannelRow& row,
                                                          bool multibyte_user_names) {
  // Text that does not parse costs the channel its operators, not the whole read.
  auto listed = parse_channel_name_list_text(row.operators_json);
  if (!listed) {
    log_degraded_operators(row.name, "invalid-json");
    return {};
  }
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (std::string& name : *listed) {
    // The set is touched only by names that pass validation, and compares them in lower case: of
    // "Anna" and "ANNA" the first is kept and the second is logged and dropped.
    if (!validate_user_name(name, multibyte_user_names) ||
        !seen.insert(encoding::unicode_lowercase(name)).second) {
      log_degraded_operators(row.name, "invalid-entry");
      continue;
    }
    kept.push_back(std::move(name));
  }
  return kept;
}

// The definition of a row at `position`, or InvalidStoredChannel when the row breaks a
// rule of the store.
[[nodiscard]] std::expected<ChannelDefinition, ChannelStoreError>
definition_of_row(const StoredChannelRow& row, std::int64_t position, bool multibyte_user_names) {
  const auto invalid = [] { return channel_store_failure(StoreKind::InvalidStoredChannel); };
  // Positions must run without gaps: with stored orders 0 and 2, the second row is at position 1
  // and is refused. A row at position 1023 would be the 1024th, one over the maximum. The limit
  // range also keeps the cast to 16 bits below from losing anything.
  if (position >= static_cast<std::int64_t>(kMaxRegisteredChannels) ||
      !stored_flag(row.is_private) || !stored_flag(row.is_moderated) ||
      !stored_flag(row.is_topic_changeable) || !stored_flag(row.is_anonymous) ||
      row.sort_order != position || row.member_limit < 2 || row.member_limit > 65535) {
    return invalid();
  }
  // Operators are repaired, but voices that do not parse or are refused by set_voices make the row
  // invalid.
  const std::vector<std::string> operators = readable_operators(row, multibyte_user_names);
  const auto voices = parse_channel_name_list_text(row.voices_json);
  const auto level = user_level_from_number(row.min_level);
  if (!voices || !level) {
    return invalid();
  }
  auto definition = ChannelDefinition::from_parts(row.name, row.topic, row.is_private == 1, *level,
                                                  static_cast<std::uint16_t>(row.member_limit));
  if (!definition || !definition->set_operators(operators, multibyte_user_names) ||
      !definition->set_voices(*voices, multibyte_user_names)) {
    return invalid();
  }
  // from_parts does not receive these values, so they are set afterwards.
  definition->is_moderated = row.is_moderated == 1;
  definition->is_topic_changeable = row.is_topic_changeable == 1;
  definition->motd = row.motd;
  definition->is_anonymous = row.is_anonymous == 1;
  definition->anonymous_label = row.anonymous_label;
  return std::move(*definition);
}

} // namespace

// All or nothing: one invalid row fails the read, and no partial list is returned. An empty table
// gives an empty list.
std::expected<std::vector<ChannelDefinition>, ChannelStoreError>
read_registered_channel_rows(Connection& connection, bool multibyte_user_names) {
  auto statement = connection.prepare(kSelectChannelRows);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<ChannelDefinition> definitions;
  std::set<std::string, std::less<>> keys;
  for (std::int64_t position = 0;; ++position) {
    auto stepped = statement->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      break;
    }
    auto row = read_stored_channel_row(*statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    auto definition = definition_of_row(*row, position, multibyte_user_names);
    if (!definition) {
      return std::unexpected(std::move(definition.error()));
    }
    // Names that differ only in what the key folds count as the same channel, and a second one
    // makes the store invalid.
    if (!keys.insert(definition->key()).second) {
      return channel_store_failure(StoreKind::InvalidStoredChannel);
    }
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

std::expected<ChannelBanMap, ChannelStoreError> read_channel_ban_rows(Connection& connection) {
  auto statement = connection.prepare(kSelectBanRows);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  ChannelBanMap bans;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      break;
    }
    ColumnReader columns(*statement);
    std::string channel = columns.text(0);
    std::string ban = columns.text(1);
    const std::int64_t position = columns.integer(2);
    // Asked once after the three reads, before any of the values is used.
    if (const auto& failed = columns.error()) {
      return std::unexpected(*failed);
    }
    if (!is_keyable_name(channel)) {
      return channel_store_failure(StoreKind::InvalidChannel);
    }
    // The first ban of a channel creates its empty list, whose size is then the position expected
    // next. Rows under "Lobby" and "lobby" share one list, so the second spelling's position 0 no
    // longer fits and the read fails.
    std::vector<std::string>& list = bans[name_key(channel)];
    // The sign is tested before the cast, which would turn a negative position into a huge one.
    if (position < 0 || static_cast<std::uint64_t>(position) != list.size() || ban.empty()) {
      return channel_store_failure(StoreKind::InvalidStoredChannel);
    }
    list.push_back(std::move(ban));
  }
  return bans;
}

std::expected<void, ChannelStoreError> write_channel_ban_list(Connection& connection,
                                                              std::string_view channel_name,
                                                              std::span<const std::string> bans) {
  // Old rows go first so that the new positions start at 0 again; with no bans to write, this
  // delete is the whole effect.
  if (auto deleted = execute(connection, kDeleteChannelBans, channel_name); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  auto insert = connection.prepare(kInsertChannelBan);
  if (!insert) {
    return std::unexpected(std::move(insert.error()));
  }
  for (std::size_t position = 0; position < bans.size(); ++position) {
    if (bans[position].empty()) {
      return channel_store_failure(StoreKind::InvalidChannel);
    }
    // The statement is reused for each ban, and SQLite refuses new bindings on one that has been
    // stepped and not reset.
    insert->reset();
    if (auto bound = insert->bind_all(channel_name, bans[position], position); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = insert->run(); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  return {};
}

} // namespace kestrum
