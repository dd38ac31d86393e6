/*
 * Reads the three settings sections, turns them into one record and, in the writing loads, repairs
 * or first creates what is stored. Both writing loads go through writing_load, which opens the
 * transaction, picks the reading path and hands the record to repair_and_commit, the one place
 * that commits. The read-only load shares the reading and normalising steps but ends without a
 * commit. The helpers take the caller's connection, so that everything they read and write belongs
 * to the caller's transaction.
 */
#include "settings/open_nap_settings_load.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "persistence/database/write_transaction.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "settings/open_nap_settings_encoding.hpp"
#include "settings/role_label_store.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_settings_normalization.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "settings/side_settings.hpp"

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;
using LoadResult = std::expected<OpenNapSettings, OpenNapSettingsError>;

// json_type answers the text 'null' for a key that holds JSON null and SQL NULL only for an absent
// key. So {"announcementSenderKey":null} is cleaned too, while a document without the key is not
// rewritten.
constexpr std::string_view kRemoveAnnouncementSenderKey =
    "UPDATE app_settings SET json_value = json_remove(json_value, '$.announcementSenderKey') "
    "WHERE section = ?1 AND json_type(json_value, '$.announcementSenderKey') IS NOT NULL";

// The three sections, each present or not, in the order they are read.
struct StoredSections {
  std::optional<StoredSettingsSection> listeners;
  std::optional<StoredSettingsSection> runtime;
  std::optional<StoredSettingsSection> identity;

  // A partly stored set, say listeners and runtime without identity, makes both none() and all()
  // false; callers that tell the three cases apart test both.
  [[nodiscard]] bool none() const { return !listeners && !runtime && !identity; }
  [[nodiscard]] bool all() const { return listeners && runtime && identity; }
};

// Reads the listener, runtime and identity sections in this order; with
// `stop_at_missing` the first missing one ends the reading (the rest stay none).
[[nodiscard]] std::expected<StoredSections, OpenNapSettingsError>
read_sections(Connection& connection, bool stop_at_missing) {
  StoredSections sections;
  // The pointers lead into the local `sections`, so the loop fills its members directly.
  const std::array<std::pair<std::string_view, std::optional<StoredSettingsSection>*>, 3> reads{{
      {kListenersSection, &sections.listeners},
      {kRuntimeSection, &sections.runtime},
      {kIdentitySection, &sections.identity},
  }};
  for (const auto& [name, target] : reads) {
    auto read = read_settings_section(connection, name);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    *target = std::move(*read);
    // After an early stop the later members are empty because they were not read, not because they
    // are missing. With only the listeners absent, none() would be true although two sections
    // exist, so such a caller may rely on all() alone.
    if (stop_at_missing && !*target) {
      break;
    }
  }
  return sections;
}

// Normalisation and the side sections of three present sections.
[[nodiscard]] LoadResult settings_from_sections(Connection& connection,
                                                const StoredSections& sections) {
  // Dereferences all three optionals, so the caller must have checked all() first.
  auto settings =
      normalize_runtime_document(*sections.listeners, *sections.runtime, *sections.identity);
  if (!settings) {
    return settings;
  }
  auto side = read_ipv6_multilogin_backup_settings(connection);
  if (!side) {
    return std::unexpected(std::move(side.error()));
  }
  settings->runtime.side = std::move(*side);
  return settings;
}

// The repairs of a writing load, then COMMIT.
[[nodiscard]] LoadResult repair_and_commit(Connection& connection, Transaction& transaction,
                                           OpenNapSettings settings) {
  if (auto removed = remove_announcement_sender_key(connection); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Runs before the labels are persisted, because persist_role_labels must write the labels as
  // they stand after the collisions are reset. The resolved record is also the one returned, so
  // the caller holds what was committed.
  auto resolved = resolve_role_label_collisions(connection, std::move(settings));
  if (!resolved) {
    return resolved;
  }
  if (auto persisted = persist_role_labels(connection, *resolved); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // Every earlier return leaves the transaction uncommitted, which undoes the repairs already made
  // and, on a first start, the new sections too.
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return resolved;
}

// Stores the defaults of a new installation; answers the stored record.
[[nodiscard]] LoadResult initialize_sections(Connection& connection,
                                             std::string_view default_server_name) {
  auto runtime = default_open_nap_settings(default_server_name);
  if (!runtime) {
    return std::unexpected(std::move(runtime.error()));
  }
  const std::optional<std::string> uuid = random_uuid_v4();
  // The length must match exactly: the copy below has no bound of its own, and a longer text would
  // run past the end of server_id.
  if (!uuid || uuid->size() != ServerId{}.size()) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::Encryption));
  }
  ServerId server_id{};
  std::copy(uuid->begin(), uuid->end(), server_id.begin());
  OpenNapSettings settings{std::move(*runtime), 1, server_id};
  auto texts = encode_open_nap_settings(settings);
  if (!texts) {
    return std::unexpected(std::move(texts.error()));
  }
  // Only writes; the sections last once the caller reaches repair_and_commit.
  if (auto saved = save_settings_families(connection, settings.server_id, *texts); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return settings;
}

// What a writing load does when sections are missing: fail, or create them if none is stored.
enum class MissingSections : std::uint8_t { NotInitialized, Initialize };

[[nodiscard]] LoadResult writing_load(const Database& database, MissingSections missing,
                                      std::string_view default_server_name) {
  // The write lock is taken before the first read, so finding no sections and storing the defaults
  // are one step. Of two loads started together, the second can read only after the first has
  // ended, and then finds its sections instead of creating a second server id.
  auto write = begin_immediate_write(database);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  Connection& connection = *write->connection;
  // Starts out holding a default record, not an error, so each branch must assign it or return.
  LoadResult settings;
  if (missing == MissingSections::NotInitialized) {
    settings = read_open_nap_settings(connection);
  } else {
    // Reads on past a missing section, since an empty database must be told from a partly filled
    // one before anything is stored.
    auto sections = read_sections(connection, /*stop_at_missing=*/false);
    if (!sections) {
      return std::unexpected(std::move(sections.error()));
    }
    if (sections->none()) {
      settings = initialize_sections(connection, default_server_name);
    } else if (!sections->all()) {
      return settings_failure(Kind::InvalidStoredSettings);
    } else {
      settings = settings_from_sections(connection, *sections);
    }
  }
  if (!settings) {
    return settings;
  }
  return repair_and_commit(connection, write->transaction, std::move(*settings));
}

} // namespace

std::expected<void, OpenNapSettingsError> remove_announcement_sender_key(Connection& connection) {
  // Matching no row is a success as well, so the repair can run on every load.
  if (auto ran = execute(connection, kRemoveAnnouncementSenderKey, kRuntimeSection); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

LoadResult read_open_nap_settings(Connection& connection) {
  auto sections = read_sections(connection, /*stop_at_missing=*/true);
  if (!sections) {
    return std::unexpected(std::move(sections.error()));
  }
  if (!sections->all()) {
    return settings_failure(Kind::SettingsNotInitialized);
  }
  return settings_from_sections(connection, *sections);
}

LoadResult load_open_nap_settings(const Database& database) {
  // The empty name is never used: NotInitialized does not lead to initialize_sections.
  return writing_load(database, MissingSections::NotInitialized, {});
}

LoadResult load_or_initialize_open_nap_settings(const Database& database,
                                                std::string_view default_server_name) {
  return writing_load(database, MissingSections::Initialize, default_server_name);
}

std::expected<std::optional<OpenNapSettings>, OpenNapSettingsError>
load_open_nap_settings_if_initialized(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // Never committed: the scope's rollback ends it.
  auto transaction = Transaction::deferred(*connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  auto sections = read_sections(*connection, /*stop_at_missing=*/false);
  if (!sections) {
    return std::unexpected(std::move(sections.error()));
  }
  if (sections->none()) {
    return std::nullopt;
  }
  if (!sections->all()) {
    return settings_failure(Kind::InvalidStoredSettings);
  }
  auto settings = settings_from_sections(*connection, *sections);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  return std::move(*settings);
}

} // namespace kestrum
