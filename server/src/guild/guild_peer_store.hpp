#pragma once

// The guild peer store: the servers this server accepts as guild peers, one row each in
// `guild_peers` of the main database, with the shared key sealed under the
// installation's application cipher (persistence/sealing/app_secret.hpp).
//
// Every operation opens its own short-lived connection and closes it before returning;
// all of them block, so callers run them on the blocking pool. Rows are read in host
// name order (the column's NOCASE collation). Nothing here logs.
//
// Errors (GuildPeerStoreError, guild_peer_settings.hpp): Storage for every database,
// application-secret, sealing or opening failure; InvalidSettings for settings that do
// not validate (and an insert without a key); AlreadyExists when an insert breaks a
// constraint (the host name is the case-insensitive key); RegisteredAsLink when an
// insert names a classic link; NotFound when an update or delete changes no row;
// InvalidStoredPeer when a stored row breaks a rule its table checks would have kept out
// (a port of 0, a flag of 2, a key shorter than 16 bytes). A failed list or load gives
// no partial list.
//
// Plain keys live only in SecretBytes (wiped when released, on every path).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guild/guild_peer_settings.hpp"
#include "persistence/database/database.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// One row as the administration lists it: everything but the key.
struct GuildPeerSummary {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> connect_host;
  bool enabled = false;
  bool auto_reconnect = false;
  std::string remote_abbreviation;
  std::string comment;

  friend bool operator==(const GuildPeerSummary&, const GuildPeerSummary&) = default;
};

// One row as the guild runtime keeps it: the opened key, no comment.
struct StoredGuildPeer {
  std::string hostname;
  std::string remote_abbreviation;
  SecretBytes key;
  std::optional<std::string> connect_host;
  std::uint16_t port = 0;
  bool enabled = false;
  bool auto_reconnect = false;
};

[[nodiscard]] std::expected<std::vector<GuildPeerSummary>, GuildPeerStoreError>
list_guild_peers(const Database& db);

// Obtains the application cipher first (creating the installation secret when there is
// none), then opens every stored key.
[[nodiscard]] std::expected<std::vector<StoredGuildPeer>, GuildPeerStoreError>
load_guild_peers(const Database& db);

// Validates, seals the key and inserts inside one BEGIN IMMEDIATE transaction that also
// holds the classic-link test, so two inserts of one name cannot both pass the test.
// The remote abbreviation starts empty.
[[nodiscard]] std::expected<void, GuildPeerStoreError> insert_guild_peer(const Database& db,
                                                                       const GuildPeerSettings& settings);

// Changes the row of `settings.hostname` (any letter case); without a key the stored
// one stays. The remote abbreviation is not touched.
[[nodiscard]] std::expected<void, GuildPeerStoreError> update_guild_peer(const Database& db,
                                                                       const GuildPeerSettings& settings);

[[nodiscard]] std::expected<void, GuildPeerStoreError> delete_guild_peer(const Database& db,
                                                                       std::string_view hostname);

// Keeps the abbreviation a peer announced: stored as given when it is a valid server
// label, else as the empty text; nothing is written when the value is unchanged, and a
// name without a row is no error. Storage only.
[[nodiscard]] std::expected<void, GuildPeerStoreError>
record_peer_abbreviation(const Database& db, std::string_view hostname, std::string_view abbreviation);

// True when a classic link row has this host name (any port, any letter case), and
// also when the lookup query fails; Storage only when no connection opens.
[[nodiscard]] std::expected<bool, GuildPeerStoreError> is_registered_as_link(const Database& db,
                                                                           std::string_view hostname);

} // namespace kestrum
