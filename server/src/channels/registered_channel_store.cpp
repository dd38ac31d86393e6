/*
 * Reads and changes the registered channels and their bans in SQLite, each operation in a
 * transaction on a leased connection. Changes of channels go through one frame that compares the
 * caller's expected revision with the stored one, applies the change, raises the revision by one
 * and reads the rows back through the same checks a load uses. A caller therefore loads first,
 * passes that revision on, and gets RevisionConflict if another write came between. Ban lists
 * replaced on their own, and the reading of bans, stay outside the revision.
 */
#include "channels/registered_channel_store.hpp"

#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "channels/registered_channel_rows.hpp"
#include "persistence/names/list_filters.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;
using SnapshotResult = std::expected<RegisteredChannelSnapshot, ChannelStoreError>;

// SQLite integers are signed 64-bit, so the unsigned revision may not pass 9223372036854775807.
constexpr std::uint64_t kLargestStoredRevision =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Added to the positions after a deleted channel before they move up, so that the
// UNIQUE position constraint holds after every single row update; above any position.
constexpr std::int64_t kPositionShift = 1024;

constexpr std::string_view kSelectRevision =
    "SELECT revision FROM registered_channel_state WHERE singleton = 1";
// Matches only while the stored revision is still the expected one; a count other than one tells
// the caller it was not.
constexpr std::string_view kUpdateRevision =
    "UPDATE registered_channel_state SET revision = ?1 WHERE singleton = 1 AND revision = ?2";
constexpr std::string_view kCountChannels = "SELECT COUNT(*) FROM registered_channels";
// The parameters follow the argument order of insert_channel_row; the two must change together.
constexpr std::string_view kInsertChannel =
    "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, "
    "member_limit, operators_json, is_moderated, is_topic_changeable, voices_json, motd, "
    "is_anonymous, anonymous_label) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13)";
// Leaves the operators, voices, motd and anonymity columns as stored.
constexpr std::string_view kUpdateChannel =
    "UPDATE registered_channels SET topic = ?1, is_private = ?2, is_moderated = ?3, "
    "is_topic_changeable = ?4, member_limit = ?5, min_level = ?6 WHERE name = ?7";
// Writes the operators, voices and anonymity too, but still not the motd.
constexpr std::string_view kMirrorChannel =
    "UPDATE registered_channels SET topic = ?1, is_private = ?2, is_moderated = ?3, "
    "is_topic_changeable = ?4, member_limit = ?5, min_level = ?6, operators_json = ?7, "
    "voices_json = ?8, is_anonymous = ?9, anonymous_label = ?10 WHERE name = ?11";
constexpr std::string_view kSelectPosition =
    "SELECT sort_order FROM registered_channels WHERE name = ?1";
constexpr std::string_view kDeleteChannel = "DELETE FROM registered_channels WHERE name = ?1";
// First of two steps that close the gap of a deleted row. With position 3 deleted out of 0 to 5,
// rows 4 and 5 become 1028 and 1029, clear of the positions still in use.
constexpr std::string_view kShiftLaterPositions =
    "UPDATE registered_channels SET sort_order = sort_order + ?1 WHERE sort_order > ?2";
// Second step: 1028 and 1029 become 3 and 4. The smallest shifted value is 1025 and an unshifted
// one is at most 1022, so the condition picks exactly the shifted rows.
constexpr std::string_view kMoveShiftedPositionsUp =
    "UPDATE registered_channels SET sort_order = sort_order - ?1 - 1 WHERE sort_order > ?1";
constexpr std::string_view kUpdateOperators =
    "UPDATE registered_channels SET operators_json = ?1 WHERE name = ?2";
constexpr std::string_view kUpdateVoices =
    "UPDATE registered_channels SET voices_json = ?1 WHERE name = ?2";
constexpr std::string_view kDeleteAllChannels = "DELETE FROM registered_channels";
constexpr std::string_view kChannelExists =
    "SELECT EXISTS(SELECT 1 FROM registered_channels WHERE name = ?1)";

// The columns of one new row.
struct NewChannelRow {
  // Borrowed, like the two spans below: the definitions they point into must outlive the row.
  const ChannelDefinition& definition;
  std::int64_t position;
  // Held apart from the definition, as are the voices and the two flags, so that
  // replace_registered_channels can put the old row's values in their place.
  std::span<const std::string> operators;
  std::span<const std::string> voices;
  bool is_moderated;
  bool is_topic_changeable;
};

// Writes the motd and anonymity from the definition itself, but the lists and the two channel
// flags from the row, which may differ from the definition's.
[[nodiscard]] std::expected<void, ChannelStoreError> insert_channel_row(Connection& connection,
                                                                        const NewChannelRow& row) {
  const ChannelDefinition& d = row.definition;
  auto inserted = execute(connection, kInsertChannel, d.name(), d.topic, flag_column(d.is_private),
                          std::int64_t{user_level_number(d.min_level)}, row.position,
                          std::int64_t{d.member_limit()}, channel_name_list_text(row.operators),
                          flag_column(row.is_moderated), flag_column(row.is_topic_changeable),
                          channel_name_list_text(row.voices), d.motd, flag_column(d.is_anonymous),
                          d.anonymous_label);
  if (!inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

// Deferred serves the reads, which need no write lock. Immediate takes the write lock at BEGIN, so
// no other writer can get in between a check and the write that depends on it.
enum class StoreTransaction : std::uint8_t { Deferred, Immediate };

// Leases a connection, begins a transaction of `kind`, runs `body` on the connection (or
// on the lease, for a body that reads through its statement cache) and commits when it
// succeeded. Every failure after BEGIN rolls back (the Transaction scope), before the
// connection goes back to the cache. A lease, not a new connection: every join reads the
// channel definitions this way, and a new connection parses the whole schema first.
template <class Body> auto run_store_body(Body& body, ConnectionLease& lease) {
  // The lease form is tried first; a body that takes only a Connection falls to the other branch.
  if constexpr (std::is_invocable_v<Body&, ConnectionLease&>) {
    return body(lease);
  } else {
    return body(*lease);
  }
}

// The answer has the body's own expected type, so failures to lease, begin or commit reach the
// caller in the same form as the body's errors.
template <class Body>
[[nodiscard]] auto in_store_transaction(const Database& database, StoreTransaction kind,
                                        Body&& body) {
  using Result = decltype(run_store_body(body, std::declval<ConnectionLease&>()));
  // Declared before the transaction and so destroyed after it: the rollback still has its
  // connection.
  auto lease = database.lease_connection();
  if (!lease) {
    return Result(std::unexpected(ChannelStoreError::open_failed(std::move(lease.error()))));
  }
  Connection& connection = **lease;
  auto transaction = kind == StoreTransaction::Immediate ? Transaction::immediate(connection)
                                                         : Transaction::deferred(connection);
  if (!transaction) {
    return Result(std::unexpected(std::move(transaction.error())));
  }
  Result result = run_store_body(body, *lease);
  // Returning without a commit is what triggers the rollback, so a body undoes its writes simply
  // by answering an error.
  if (!result) {
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return Result(std::unexpected(std::move(committed.error())));
  }
  return result;
}

// What the revisioned write does when the revision row is missing.
enum class MissingRevision : std::uint8_t { Storage, InvalidStoredChannel };

// The frame of every revisioned write, in one BEGIN IMMEDIATE transaction: checks the
// expected revision, runs `change` (which gets the connection and the user-name mode),
// raises the revision by one and rereads the rows. With `reload_after_commit` the answer
// is a fresh load_registered_channels instead of the reread rows.
template <class Change>
[[nodiscard]] SnapshotResult revisioned_write(const Database& database,
                                              std::uint64_t expected_revision, Change&& change,
                                              MissingRevision missing = MissingRevision::Storage,
                                              bool reload_after_commit = false) {
  // Refused before the database is opened: adding one to this value would wrap to 0.
  if (expected_revision == std::numeric_limits<std::uint64_t>::max()) {
    return channel_store_failure(StoreKind::RevisionOverflow);
  }
  // Read once, so that the change and the reread check names in the same mode.
  const bool multibyte_user_names = allow_two_byte_username();
  auto written = in_store_transaction(
      database, StoreTransaction::Immediate, [&](Connection& connection) -> SnapshotResult {
        auto stored = query_int64(connection, kSelectRevision);
        if (!stored) {
          // Only the missing row is translated, and only when asked; other query errors pass
          // through unchanged.
          if (missing == MissingRevision::InvalidStoredChannel && is_no_rows(stored.error())) {
            return channel_store_failure(StoreKind::InvalidStoredChannel);
          }
          return std::unexpected(std::move(stored.error()));
        }
        // A negative stored value is caught before the cast, where it could otherwise equal a very
        // large expected revision.
        if (*stored < 0 || static_cast<std::uint64_t>(*stored) != expected_revision) {
          return channel_store_failure(StoreKind::RevisionConflict);
        }
        // Runs after the revision check, so it works on the state the caller has seen.
        if (auto changed = change(connection, multibyte_user_names); !changed) {
          return std::unexpected(std::move(changed.error()));
        }
        // Reached only when the stored revision equals the expected one, so it means that the
        // counter is used up. The change already made is rolled back.
        if (expected_revision >= kLargestStoredRevision) {
          return channel_store_failure(StoreKind::RevisionOverflow);
        }
        const std::uint64_t revision = expected_revision + 1;
        auto raised = execute_counted(connection, kUpdateRevision, revision, expected_revision);
        if (!raised) {
          return std::unexpected(std::move(raised.error()));
        }
        if (*raised != 1) {
          return channel_store_failure(StoreKind::RevisionConflict);
        }
        // Read inside the transaction, before the commit: a change that leaves rows breaking the
        // store's rules fails here and is rolled back. The result also shows what was stored,
        // including columns the change left alone.
        auto definitions = read_registered_channel_rows(connection, multibyte_user_names);
        if (!definitions) {
          return std::unexpected(std::move(definitions.error()));
        }
        return RegisteredChannelSnapshot{std::move(*definitions), revision};
      });
  // A second transaction after the commit, so the answer may already carry a later write with its
  // higher revision. If this load fails, the caller gets an error although the change is stored.
  if (written && reload_after_commit) {
    return load_registered_channels(database);
  }
  return written;
}

using ChangeResult = std::expected<void, ChannelStoreError>;

// `stored` is the existing row of the same key, or null for a new channel; `mirror` matters only
// for an existing one. The ban list is replaced in both cases, so an empty `bans` clears it.
[[nodiscard]] ChangeResult upsert_channel(Connection& connection,
                                          const ChannelDefinition& definition,
                                          std::span<const std::string> bans,
                                          const ChannelDefinition* stored, bool mirror) {
  // Rows are addressed by the stored name rather than the definition's, so another spelling
  // updates the same row and does not rename it.
  if (stored != nullptr) {
    const ChannelDefinition& d = definition;
    auto updated =
        mirror ? execute(connection, kMirrorChannel, d.topic, flag_column(d.is_private),
                         flag_column(d.is_moderated), flag_column(d.is_topic_changeable),
                         std::int64_t{d.member_limit()}, std::int64_t{user_level_number(d.min_level)},
                         channel_name_list_text(d.operators()), channel_name_list_text(d.voices()),
                         flag_column(d.is_anonymous), d.anonymous_label, stored->name())
               : execute(connection, kUpdateChannel, d.topic, flag_column(d.is_private),
                         flag_column(d.is_moderated), flag_column(d.is_topic_changeable),
                         std::int64_t{d.member_limit()},
                         std::int64_t{user_level_number(d.min_level)}, stored->name());
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return write_channel_ban_list(connection, stored->name(), bans);
  }
  // The next free position is the row count, as positions run from 0 without gaps: with 3 rows the
  // new one gets 3. At 1023 rows the channel is refused.
  auto count = query_int64(connection, kCountChannels);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  if (*count >= static_cast<std::int64_t>(kMaxRegisteredChannels)) {
    return channel_store_failure(StoreKind::TooManyChannels);
  }
  if (auto inserted = insert_channel_row(
          connection, NewChannelRow{definition, *count, definition.operators(), definition.voices(),
                                    definition.is_moderated, definition.is_topic_changeable});
      !inserted) {
    return inserted;
  }
  return write_channel_ban_list(connection, definition.name(), bans);
}

// Deletes the row and moves the later ones up by one, since a gap in the positions would make the
// next read fail.
[[nodiscard]] ChangeResult unregister_channel(Connection& connection,
                                              const ChannelDefinition& stored) {
  auto statement = connection.prepare(kSelectPosition);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(stored.name()); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto found = statement->step();
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // Nothing to delete counts as success.
  if (!*found) {
    return {};
  }
  // Taken before the delete, because the shift needs to know where the gap opens.
  auto position = statement->read_int64(0);
  if (!position) {
    return std::unexpected(std::move(position.error()));
  }
  if (auto deleted = execute(connection, kDeleteChannel, stored.name()); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (auto shifted = execute(connection, kShiftLaterPositions, kPositionShift, *position);
      !shifted) {
    return std::unexpected(std::move(shifted.error()));
  }
  if (auto moved = execute(connection, kMoveShiftedPositionsUp, kPositionShift); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return {};
}

// Sets the voices of the stored channel of `channel`'s key among `stored`.
[[nodiscard]] ChangeResult update_voices(Connection& connection,
                                         std::span<const ChannelDefinition> stored,
                                         const ChannelVoiceList& list) {
  // Found by key but updated by stored name, so the caller's spelling of the channel need not
  // match the stored one.
  const ChannelDefinition* found = find_definition_by_key(stored, name_key(list.channel));
  if (found == nullptr) {
    return channel_store_failure(StoreKind::InvalidStoredChannel);
  }
  auto updated = execute_counted(connection, kUpdateVoices, channel_name_list_text(list.voices),
                                 found->name());
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  // Anything but one updated row is an error, which rolls back the voice lists already written in
  // the same batch.
  if (*updated != 1) {
    return channel_store_failure(StoreKind::InvalidStoredChannel);
  }
  return {};
}

// The checks of a channel name and a name list made before the database is opened.
[[nodiscard]] ChangeResult check_named_list(std::string_view channel,
                                            std::span<const std::string> names) {
  // Bad input is refused here without leasing a connection or taking the write lock.
  if (!is_keyable_name(channel)) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  return check_channel_name_list(names, allow_two_byte_username());
}

} // namespace

namespace {

// Common body of both loads. Without `installed` the definitions are read in every case; with it
// they are read only if the stored revision is higher.
SnapshotResult load_channels_newer_than(const Database& database,
                                        std::optional<std::uint64_t> installed,
                                        bool multibyte_user_names) {
  return in_store_transaction(
      database, StoreTransaction::Deferred, [&](ConnectionLease& lease) -> SnapshotResult {
        // Every join asks; most find the definitions they have installed current.
        auto revision = query_int64(lease, kSelectRevision);
        // Revision and rows are read in one transaction, so they belong to the same state even
        // while another connection writes.
        if (!revision) {
          return std::unexpected(std::move(revision.error()));
        }
        if (*revision < 1) {
          return channel_store_failure(StoreKind::InvalidStoredChannel);
        }
        const auto stored = static_cast<std::uint64_t>(*revision);
        // With 5 installed, a stored 5 or 4 answers an empty set marked incomplete, and a stored 6
        // goes on to read the rows. The cost of a current set is this one small query.
        if (installed && stored <= *installed) {
          return RegisteredChannelSnapshot{{}, stored, false};
        }
        auto definitions = read_registered_channel_rows(*lease, multibyte_user_names);
        if (!definitions) {
          return std::unexpected(std::move(definitions.error()));
        }
        // `complete` keeps its default of true, which marks the set as one that can be installed.
        return RegisteredChannelSnapshot{std::move(*definitions),
                                         static_cast<std::uint64_t>(*revision)};
      });
}

} // namespace

// Without a given mode the names are checked in the mode allow_two_byte_username() reports at the
// call.
SnapshotResult load_registered_channels(const Database& database,
                                        std::optional<bool> multibyte_user_names) {
  return load_channels_newer_than(database, std::nullopt,
                                  multibyte_user_names.value_or(allow_two_byte_username()));
}

SnapshotResult load_registered_channels_newer_than(const Database& database,
                                                   std::optional<std::uint64_t> installed) {
  return load_channels_newer_than(database, installed, allow_two_byte_username());
}

// Adds, updates, mirrors or removes a single channel, matched by key. `bans` is ignored when
// unregistering.
SnapshotResult store_registered_channel(const Database& database, std::uint64_t expected_revision,
                                        const ChannelDefinition& definition,
                                        std::span<const std::string> bans,
                                        RegisteredChannelChange change) {
  return revisioned_write(
      database, expected_revision,
      [&](Connection& connection, bool multibyte_user_names) -> ChangeResult {
        // Read again inside the transaction rather than taken from the caller, so the choice
        // between update and insert rests on rows the write lock protects.
        auto rows = read_registered_channel_rows(connection, multibyte_user_names);
        if (!rows) {
          return std::unexpected(std::move(rows.error()));
        }
        const ChannelDefinition* stored = find_definition_by_key(*rows, definition.key());
        if (change != RegisteredChannelChange::Unregister) {
          return upsert_channel(connection, definition, bans, stored,
                                change == RegisteredChannelChange::Mirror);
        }
        // Removing a channel that is not stored changes no row, yet it succeeds and still raises
        // the revision.
        return stored != nullptr ? unregister_channel(connection, *stored) : ChangeResult{};
      });
}

// Replaces the whole operator list, and an empty one clears it. That cannot be done through
// replace_registered_channels, where an empty list keeps the stored names.
SnapshotResult set_registered_channel_operators(const Database& database,
                                                std::uint64_t expected_revision,
                                                std::string_view channel,
                                                std::span<const std::string> operators) {
  if (auto checked = check_named_list(channel, operators); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return revisioned_write(
      database, expected_revision, [&](Connection& connection, bool) -> ChangeResult {
        // The caller's text is compared with the name column directly, unlike the voices, which go
        // through the key. Whether another spelling matches is therefore up to the column's
        // collation.
        auto updated = execute_counted(connection, kUpdateOperators,
                                       channel_name_list_text(operators), channel);
        if (!updated) {
          return std::unexpected(std::move(updated.error()));
        }
        // No matching row means the channel is not stored; the error keeps the revision from being
        // raised.
        if (*updated != 1) {
          return channel_store_failure(StoreKind::InvalidStoredChannel);
        }
        return {};
      });
}

// A batch of one; the span points at the local list, which lives until the call returns.
SnapshotResult set_registered_channel_voices(const Database& database,
                                             std::uint64_t expected_revision,
                                             std::string_view channel,
                                             std::span<const std::string> voices) {
  const ChannelVoiceList list{std::string(channel), {voices.begin(), voices.end()}};
  return set_registered_channel_voices_batch(database, expected_revision, {&list, 1});
}

// All lists are stored under a single revision step, or none are. Each is checked before the
// database is opened, so a bad last list costs no transaction.
SnapshotResult set_registered_channel_voices_batch(const Database& database,
                                                   std::uint64_t expected_revision,
                                                   std::span<const ChannelVoiceList> lists) {
  for (const ChannelVoiceList& list : lists) {
    if (auto checked = check_named_list(list.channel, list.voices); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // With nothing to write the expected revision is not compared and the stored one is not raised;
  // the caller just gets the current set.
  if (lists.empty()) {
    return load_registered_channels(database);
  }
  return revisioned_write(database, expected_revision,
                          [&](Connection& connection, bool multibyte_user_names) -> ChangeResult {
                            // One read serves the whole batch, since updating voices changes no
                            // name and the lookups stay right.
                            auto rows =
                                read_registered_channel_rows(connection, multibyte_user_names);
                            if (!rows) {
                              return std::unexpected(std::move(rows.error()));
                            }
                            for (const ChannelVoiceList& list : lists) {
                              if (auto updated = update_voices(connection, *rows, list); !updated) {
                                return updated;
                              }
                            }
                            return {};
                          });
}

// Stores `definitions` as the complete list in the given order; a stored channel missing from it
// is dropped. Kept channels are matched by key, which lets a definition change the spelling of its
// name while the old row's values carry over.
SnapshotResult replace_registered_channels(const Database& database,
                                           std::uint64_t expected_revision,
                                           std::span<const ChannelDefinition> definitions) {
  if (definitions.size() > kMaxRegisteredChannels) {
    return channel_store_failure(StoreKind::TooManyChannels);
  }
  std::set<std::string, std::less<>> keys;
  for (const ChannelDefinition& definition : definitions) {
    // A name that cannot be keyed is answered as DuplicateChannel too. The test stands first so
    // that key() is taken only of keyable names.
    if (!is_keyable_name(definition.name()) || !keys.insert(definition.key()).second) {
      return channel_store_failure(StoreKind::DuplicateChannel);
    }
  }
  // Here a missing revision row is InvalidStoredChannel instead of the plain query error, and the
  // answer comes from a fresh load after the commit.
  return revisioned_write(
      database, expected_revision,
      [&](Connection& connection, bool multibyte_user_names) -> ChangeResult {
        // Bans and rows are both read before the delete below, because the loop merges from them
        // once the old rows are gone.
        auto old_bans = read_channel_ban_rows(connection);
        if (!old_bans) {
          return std::unexpected(std::move(old_bans.error()));
        }
        auto old_rows = read_registered_channel_rows(connection, multibyte_user_names);
        if (!old_rows) {
          return std::unexpected(std::move(old_rows.error()));
        }
        // Clearing the table first frees every name and position, so reordered channels cannot
        // collide with rows not yet rewritten.
        if (auto cleared = execute(connection, kDeleteAllChannels); !cleared) {
          return std::unexpected(std::move(cleared.error()));
        }
        // The index is stored as sort_order, which gives the gapless run from 0 that the reread
        // demands.
        for (std::size_t position = 0; position < definitions.size(); ++position) {
          const ChannelDefinition& definition = definitions[position];
          const std::string key = definition.key();
          const ChannelDefinition* old = find_definition_by_key(*old_rows, key);
          // For a known channel, an empty operator or voice list means "keep": a definition
          // without operators over a row holding "Anna" stores "Anna" again. The moderated and
          // topic flags come from the old row whatever the definition says. Topic, level, limit,
          // motd and anonymity come from the definition.
          const NewChannelRow row =
              old == nullptr
                  ? NewChannelRow{definition,
                                  static_cast<std::int64_t>(position),
                                  definition.operators(),
                                  definition.voices(),
                                  definition.is_moderated,
                                  definition.is_topic_changeable}
                  : NewChannelRow{definition,
                                  static_cast<std::int64_t>(position),
                                  definition.operators().empty() ? old->operators()
                                                                 : definition.operators(),
                                  definition.voices().empty() ? old->voices() : definition.voices(),
                                  old->is_moderated,
                                  old->is_topic_changeable};
          if (auto inserted = insert_channel_row(connection, row); !inserted) {
            return inserted;
          }
          // Only a channel that had a row gets its bans back; a new channel does not pick up bans
          // found under its key.
          const auto bans = old == nullptr ? old_bans->end() : old_bans->find(key);
          if (bans != old_bans->end()) {
            // Written under the definition's name, so the ban rows follow a changed spelling.
            if (auto written = write_channel_ban_list(connection, definition.name(), bans->second);
                !written) {
              return written;
            }
          }
        }
        return {};
      },
      MissingRevision::InvalidStoredChannel, /*reload_after_commit=*/true);
}

// Neither checks nor raises the revision, so a registry comparing revisions sees no change from
// this call.
std::expected<void, ChannelStoreError> replace_channel_bans(const Database& database,
                                                            std::string_view channel,
                                                            std::span<const std::string> bans) {
  return in_store_transaction(database, StoreTransaction::Immediate,
                              [&](Connection& connection) -> ChangeResult {
                                // Checked in the same immediate transaction as the write, so the
                                // channel cannot be removed in between.
                                auto exists = query_int64(connection, kChannelExists, channel);
                                if (!exists) {
                                  return std::unexpected(std::move(exists.error()));
                                }
                                if (*exists == 0) {
                                  return channel_store_failure(StoreKind::InvalidStoredChannel);
                                }
                                return write_channel_ban_list(connection, channel, bans);
                              });
}

// A deferred read of its own: bans loaded here and definitions loaded separately may come from
// different states of the store.
std::expected<ChannelBanMap, ChannelStoreError> load_channel_bans(const Database& database) {
  return in_store_transaction(database, StoreTransaction::Deferred, read_channel_ban_rows);
}

} // namespace kestrum
