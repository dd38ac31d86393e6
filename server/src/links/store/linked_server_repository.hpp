#pragma once

// LinkedServerRepository: the store of the configured peer servers of server links (the
// `linked_servers` rows of the main database) together with the link settings row it
// holds (link_settings_store.hpp, with the watch running links read). The service start
// builds one and hands it to the link side; the link layer sees it as its
// LinkPasswordSource and LinkPeerDirectory, the administration and the import use its
// listings and writes.
//
// What each operation promises is said in the headers of its concern:
//   passwords and peers   link_password_source.hpp, link_peer_directory.hpp (never fail
//                         outward: a failure reads as "none")
//   address look-up       find_by_address below
//   listings              linked_server_listing.hpp
//   configuration         link_configuration.hpp
//   writes                linked_server_writes.hpp
//
// The repository keeps no state and no lock of its own: every operation opens its own
// short-lived connection (WAL lets listings run beside writers) and blocks on it, so
// asynchronous callers run them on the blocking-work pool. Thread-safe. It never hands
// out a ciphertext's plaintext except through open_link_password, whose result wipes
// itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/store/link_configuration.hpp"
#include "links/store/link_password_source.hpp"
#include "links/store/link_peer_directory.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_listing.hpp"
#include "links/store/linked_server_store_error.hpp"
#include "links/store/linked_server_writes.hpp"
#include "persistence/database/database.hpp"
#include "persistence/links/linked_server_rows.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

class LinkedServerRepository : public LinkPasswordSource, public LinkPeerDirectory {
public:
  // `settings` is the store of the link settings row; required.
  LinkedServerRepository(Database database, std::shared_ptr<const LinkSettingsStore> settings);

  [[nodiscard]] const Database& database() const noexcept { return database_; }
  [[nodiscard]] const std::shared_ptr<const LinkSettingsStore>& settings() const noexcept {
    return settings_;
  }

  // ---- Passwords and peers -----------------------------------------------------------

  // The chosen sealed password of the row (host compared without ASCII letter case),
  // opened; none without a row, on any failure, for a value shorter than a seal or one
  // sealed under another secret, and for an empty stored value. Without a row the
  // installation secret is not touched.
  [[nodiscard]] std::optional<SecretBytes>
  open_link_password(LinkPasswordColumn column, std::string_view host, std::uint16_t port) const;
  [[nodiscard]] std::optional<SecretBytes> password(std::string_view host,
                                                    std::uint16_t port) const override;
  [[nodiscard]] std::optional<SecretBytes> remote_password(std::string_view host,
                                                           std::uint16_t port) const override;

  [[nodiscard]] std::optional<LinkPeerEntry> find_peer(std::string_view host,
                                                       std::uint16_t port) const override;
  [[nodiscard]] std::vector<LinkedServerEntry> list_peers() const override;

  // The server an address text names: the text is trimmed and split at its last ":";
  // when what follows is a port ("+" allowed, 1..65535) the row must have that port,
  // otherwise the whole text is the host and the row with the lowest port wins. None
  // without a row. InvalidStored when the row breaks a rule: a host name that is blank,
  // over 253 bytes or holds white space or a control character, a port outside
  // 1..65535, a LAN override that is neither blank nor an IP address (blank reads as
  // none; the address is returned canonical), an unknown compression or authentication
  // word, a flag other than 0 or 1, reconnect seconds below 1, or a host and port that
  // do not form a link address (split_host_port). Storage for database failures.
  [[nodiscard]] std::expected<std::optional<LinkedServerTarget>, LinkedServerStoreError>
  find_by_address(std::string_view address) const;

  // Stores the alias a linked server announced on every row of `host` (any port).
  // Fire and forget: a host that fails the look-up's host check, an alias over 253
  // bytes or holding NUL, LF or CR, or an unopenable database change nothing silently;
  // a failed update writes "KESTRUM_SERVER_LINK_DEGRADED error_id=alias-write".
  void write_alias(std::string_view host, std::string_view alias) const;

  // Deletes the row of exactly `host` (without case) and `port`. InvalidInput for a
  // host that fails the host check or port 0 (before the database is touched),
  // NotFound when no row matched, Storage for database failures.
  [[nodiscard]] std::expected<void, LinkedServerStoreError> delete_server(std::string_view host,
                                                                          std::uint16_t port) const;

  // ---- Listings (linked_server_listing.hpp) -------------------------------------------

  // One page. InvalidInput for a limit of 0 or above 2^63 - 1, before any read.
  [[nodiscard]] std::expected<LinkedServerPage, LinkedServerStoreError>
  list_page(std::optional<std::string_view> filter, const std::optional<LinkedServerCursor>& cursor,
            std::uint64_t limit) const;

  // ---- Configuration (link_configuration.hpp) ----------------------------------------

  // Virtual so that tests of the link start-up can hand over a configuration of their
  // own; the repository's own load is the only implementation.
  [[nodiscard]] virtual std::expected<LinkConfiguration, LinkedServerStoreError>
  load_configuration() const;

  // ---- Writes (linked_server_writes.hpp) ---------------------------------------------

  [[nodiscard]] std::expected<void, LinkedServerStoreError>
  create_server(const LinkedServerDefinition& definition) const;
  [[nodiscard]] std::expected<void, LinkedServerStoreError>
  update_server(const LinkedServerUpdate& update) const;

private:
  Database database_;
  std::shared_ptr<const LinkSettingsStore> settings_;
};

// The (host name, port) of every row, on a connection the caller holds: for the
// import's plan. InvalidStored for a port outside 1..65535; Storage.
[[nodiscard]] std::expected<std::set<std::pair<std::string, std::uint16_t>>, LinkedServerStoreError>
list_linked_server_addresses(Connection& connection);

// Imports `definitions` in order inside the caller's transaction on `connection`, with
// `cipher` sealing: each entry is checked (linked_server_writes.hpp), refused when the
// guild peer table holds its host, sealed, and inserted, or written over the existing
// row of its host name and port (whose fingerprint and alias stay). Answers the sorted
// endpoint keys ("host:port") of the rows that existed before. The first failure ends
// the import with its error; the caller rolls back.
[[nodiscard]] std::expected<std::vector<std::string>, LinkedServerStoreError>
import_linked_servers(Connection& connection, const ApplicationCipher& cipher,
                      std::span<const LinkedServerDefinition> definitions);

} // namespace kestrum
