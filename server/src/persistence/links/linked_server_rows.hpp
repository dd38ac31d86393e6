#pragma once

// The statements on table `linked_servers` (the configured peer servers of server links)
// and their row readers. Every function runs on a connection the caller holds (inside
// the caller's transaction, if any) and opens none of its own; readers take the columns
// as they are stored (strict storage classes: a NULL where a value belongs, or a value
// of another class, is Storage) and leave every rule of linked_server_values.hpp to
// their callers, which turn rows into the link store's values. Errors are
// AccountStoreError (Storage for any SQLite failure). Blocking; thread-compatible.
//
// Ciphertexts read here are sealed values (persistence/sealing/app_secret.hpp), never plain
// passwords; callers open them only when they need a password.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The link options every row stores alike, as stored: compression_mode,
// auto_reconnect, reconnect_seconds, redirect_target and auth_mode. The read rows carry
// them as one member, which the link store checks in one place
// (links/store/stored_link_options.hpp).
struct LinkedServerOptionColumns {
  std::string compression_mode;
  std::int64_t auto_reconnect = 0;
  std::int64_t reconnect_seconds = 0;
  std::int64_t redirect_target = 0;
  std::string auth_mode;
};

// One enabled row as the link start-up loads it: "SELECT hostname, port,
// password_ciphertext, lan_override_ip, compression_mode, auto_reconnect,
// reconnect_seconds, redirect_target, remote_password_ciphertext, auth_mode,
// tls_fingerprint FROM linked_servers WHERE enabled = 1 ORDER BY hostname COLLATE
// NOCASE, port".
struct EnabledLinkedServerRow {
  std::string hostname;
  std::int64_t port = 0;
  std::string password_ciphertext;
  std::optional<std::string> lan_override_ip;
  LinkedServerOptionColumns options;
  std::string remote_password_ciphertext;
  std::optional<std::string> tls_fingerprint;
};

// Every enabled row, in the statement's order; all rows are read before any is handed
// back.
[[nodiscard]] std::expected<std::vector<EnabledLinkedServerRow>, AccountStoreError>
read_enabled_linked_servers(Connection& connection);

// One row of the administration listing; the two password columns are their lengths.
struct LinkedServerListingRow {
  std::string hostname;
  std::int64_t port = 0;
  std::int64_t enabled = 0;
  std::int64_t password_length = 0;
  std::optional<std::string> lan_override_ip;
  LinkedServerOptionColumns options;
  std::string comment;
  std::int64_t remote_password_length = 0;
  std::string alias;
  std::optional<std::string> tls_fingerprint;
};

// "SELECT count(*) FROM linked_servers".
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
count_linked_servers(Connection& connection);

// The rows whose host name contains `filter` (ASCII letter case ignored; "" matches
// every row): their number, and the page of at most `limit` of them that sorts after
// the cursor (host name NOCASE, then port; no cursor: `cursor_host` ""), in that order.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
count_linked_servers_matching(Connection& connection, std::string_view filter);
[[nodiscard]] std::expected<std::vector<LinkedServerListingRow>, AccountStoreError>
read_linked_server_page(Connection& connection, std::string_view filter,
                        std::string_view cursor_host, std::int64_t cursor_port, std::int64_t limit);

// The `admin_read_revisions` revision of 'linked_servers', which the table's triggers
// raise on every change; a missing row is Storage.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
read_linked_servers_revision(Connection& connection);

// The row a link address names, as the address look-up reads it: host name compared
// without case, `port` 0 for any port (then the lowest port wins).
struct LinkedServerAddressRow {
  std::string hostname;
  std::int64_t port = 0;
  std::optional<std::string> lan_override_ip;
  LinkedServerOptionColumns options;
};
[[nodiscard]] std::expected<std::optional<LinkedServerAddressRow>, AccountStoreError>
find_linked_server_row(Connection& connection, std::string_view host, std::int64_t port);

// Which sealed password a look-up reads: the one this server presents when it dials
// the peer, or the one the peer must prove when it dials in.
enum class LinkPasswordColumn : std::uint8_t { Link, Remote };

// The sealed password of the row (`host` compared without case), or none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_linked_server_ciphertext(Connection& connection, LinkPasswordColumn column,
                              std::string_view host, std::int64_t port);

// The pinned fingerprint of the row (`host` compared without case); none without a row
// or for NULL.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_linked_server_pin(Connection& connection, std::string_view host, std::int64_t port);

// The (hostname, port) of every row, in no particular order.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::int64_t>>, AccountStoreError>
read_linked_server_addresses(Connection& connection);

// Whether the guild peer table holds `host` (compared as its column does, without case).
[[nodiscard]] std::expected<bool, AccountStoreError> guild_peer_holds_host(Connection& connection,
                                                                           std::string_view host);

// Whether a row of exactly (host, port) exists (the column's collation applies).
[[nodiscard]] std::expected<bool, AccountStoreError>
linked_server_exists(Connection& connection, std::string_view host, std::int64_t port);

// The values a create or an import writes, already checked and sealed.
struct LinkedServerColumns {
  std::string_view hostname;
  std::int64_t port = 0;
  bool enabled = false;
  std::string_view password_ciphertext;
  std::string_view remote_password_ciphertext;
  std::string_view auth_mode;
  std::optional<std::string_view> lan_override_ip;
  std::string_view compression_mode;
  bool auto_reconnect = true;
  std::int64_t reconnect_seconds = 60;
  bool redirect_target = true;
  std::string_view comment;
  std::string_view network_build;
  std::optional<std::string_view> tls_fingerprint; // written by the create only
};

// Inserts one row. False, changing nothing, when a row of the same (hostname, port)
// exists already; any other failure (a CHECK constraint included) is Storage.
[[nodiscard]] std::expected<bool, AccountStoreError>
insert_linked_server(Connection& connection, const LinkedServerColumns& row);

// Inserts the row or overwrites every column but the fingerprint and the alias of an
// existing row of the same (hostname, port).
[[nodiscard]] std::expected<void, AccountStoreError>
upsert_linked_server(Connection& connection, const LinkedServerColumns& row);

// What an update writes into the row (hostname, port): the optional ciphertexts, the
// authentication word and the redirect flag keep the stored value when absent; the LAN
// override and the fingerprint are written as given (absent clears them).
struct LinkedServerChanges {
  std::string_view hostname;
  std::int64_t port = 0;
  bool enabled = false;
  std::optional<std::string_view> password_ciphertext;
  std::optional<std::string_view> remote_password_ciphertext;
  std::optional<std::string_view> auth_mode;
  std::optional<std::string_view> lan_override_ip;
  std::string_view compression_mode;
  bool auto_reconnect = true;
  std::int64_t reconnect_seconds = 60;
  std::optional<bool> redirect_target;
  std::string_view comment;
  std::optional<std::string_view> tls_fingerprint;
};

// The number of rows the update changed (0 or 1).
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
update_linked_server(Connection& connection, const LinkedServerChanges& changes);

// "UPDATE linked_servers SET alias = ?1 WHERE hostname = ?2 COLLATE NOCASE": every row
// of the host name (any port) gets the alias; no row is no error.
[[nodiscard]] std::expected<void, AccountStoreError>
write_linked_server_alias(Connection& connection, std::string_view host, std::string_view alias);

// "DELETE FROM linked_servers WHERE hostname = ?1 AND port = ?2" (the column's
// collation: without case); the number of rows deleted.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
delete_linked_server(Connection& connection, std::string_view host, std::int64_t port);

} // namespace kestrum
