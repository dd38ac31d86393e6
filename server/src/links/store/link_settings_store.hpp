#pragma once

// The link settings store: the one `server_link_settings` row of the main database
// (id 1), read into a LinkRuntimeSettings and replaced whole, the live watch that
// running links read the current value from, and the login's live cell.
//
// Reading a row: each of the six flags must be 0 or 1 and `max_direct_links` must lie
// in 0..4294967295 (0 reads as no limit), else InvalidStored; `meta_ports` is split at
// white space and each token, with an optional "+", is read as a 16-bit decimal number;
// tokens that do not parse, zeros and repeats are skipped, the first occurrences keep
// their order.
//
// Errors (LinkedServerStoreError):
//   Storage        the connection could not be opened, or a statement failed (a
//                  `meta_ports` text beyond 512 characters breaks the table's CHECK)
//   InvalidStored  a stored column breaks the rules above, or the row is missing
//
// Every function blocks on SQLite: asynchronous callers run them on the blocking-work
// pool. There is no revision on this row: the last successful store wins.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch_value.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "links/store/linked_server_store_error.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "runtime/login_link_settings.hpp"

namespace kestrum {

// The value running links read; every successful store replaces it.
using LinkSettingsWatch = WatchValue<LinkRuntimeSettings>;

// Each port in decimal, joined with one space: [8875, 8876] is "8875 8876", [] is "".
[[nodiscard]] std::string format_meta_ports(std::span<const std::uint16_t> ports);

// The ports of a stored `meta_ports` text, as the row reading above takes them.
[[nodiscard]] std::vector<std::uint16_t> parse_meta_ports(std::string_view text);

// The row read over `connection` (outside any explicit transaction), or none when the
// row is missing.
[[nodiscard]] std::expected<std::optional<LinkRuntimeSettings>, LinkedServerStoreError>
read_link_runtime_settings(Connection& connection);

// The stored settings over a connection of its own; a missing row is InvalidStored.
[[nodiscard]] std::expected<LinkRuntimeSettings, LinkedServerStoreError>
load_link_runtime_settings(const Database& database);

// What the login decision reads of `settings`.
[[nodiscard]] LoginLinkSettings login_link_settings(const LinkRuntimeSettings& settings) noexcept;

// The store of the link settings row, with the watch and the login cell it publishes to
// (none: the row alone changes, and running links see it after a fresh load).
// Thread-safe; stores run one at a time, so the watch and the cell always end on the
// value committed last.
class LinkSettingsStore {
public:
  explicit LinkSettingsStore(Database database, std::shared_ptr<LinkSettingsWatch> watch = {},
                             std::optional<LoginLinkSettingsCell> login = std::nullopt);

  [[nodiscard]] std::expected<LinkRuntimeSettings, LinkedServerStoreError> load() const {
    return load_link_runtime_settings(database_);
  }

  // Replaces the row with `settings` in one UPDATE (autocommit) and then sets the login
  // cell and the watch (receivers are woken even for an equal value). A failure changes
  // neither the row nor the cell nor the watch.
  [[nodiscard]] std::expected<void, LinkedServerStoreError>
  store_server_link_settings(const LinkRuntimeSettings& settings) const;

  [[nodiscard]] const std::shared_ptr<LinkSettingsWatch>& watch() const noexcept { return watch_; }

private:
  Database database_;
  std::shared_ptr<LinkSettingsWatch> watch_;
  std::optional<LoginLinkSettingsCell> login_;
  mutable std::mutex store_mutex_;
};

} // namespace kestrum
