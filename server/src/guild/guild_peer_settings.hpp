#pragma once

// The checks the guild peer store runs before it writes a configured guild peer (table
// `guild_peers`): `validate_guild_peer_settings` checks and normalises one entry as the
// administration interface submits it, and `ensure_not_registered_as_link` refuses a peer
// whose name is already configured as a classic server link, since one server must not
// be both.
//
// How the store uses them: adding a peer validates the entry (a missing key is then
// also InvalidSettings), seals the key, and runs `ensure_not_registered_as_link` inside the
// insert's transaction; changing a peer only validates; asking whether a name is a
// linked server takes any failure of `ensure_not_registered_as_link`, a storage failure
// included, as "yes".
//
// Every rule breach of an entry is the same InvalidSettings error (which rule failed is
// not told); nothing here writes diagnostic lines. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// A struct with a `kind`; Storage carries the store error underneath (its text does not
// show it).
struct GuildPeerStoreError {
  enum class Kind : std::uint8_t {
    InvalidSettings,   // "guild peer settings are invalid"
    RegisteredAsLink,  // "the server is registered as a link"
    Storage,           // "guild peer storage failed"
    AlreadyExists,     // "guild peer already exists"
    NotFound,          // "guild peer does not exist"
    InvalidStoredPeer, // "stored guild peer is invalid"
  };

  Kind kind = Kind::Storage;
  AccountStoreError storage; // Storage

  friend bool operator==(const GuildPeerStoreError&, const GuildPeerStoreError&) = default;
};

// The error of `kind` (no storage cause), as an operation returns it.
[[nodiscard]] std::unexpected<GuildPeerStoreError>
guild_peer_failure(GuildPeerStoreError::Kind kind);
[[nodiscard]] std::string_view error_text(const GuildPeerStoreError& error) noexcept;
[[nodiscard]] std::string error_debug(const GuildPeerStoreError& error);

// One guild peer as submitted, in the column order of `guild_peers`.
struct GuildPeerSettings {
  std::string hostname{}; // the guild name (protocol/guild/guild_names.hpp)
  std::uint16_t port = 0;
  std::optional<std::string> connect_host{};
  bool enabled = true;
  std::optional<SecretBytes> key{}; // the key bytes in the clear
  bool auto_reconnect = true;
  std::string comment{};
};

inline constexpr std::size_t kMaxGuildConnectHostBytes = 253;
inline constexpr std::size_t kMinGuildKeyBytes = 16;
inline constexpr std::size_t kMaxGuildKeyBytes = 1024;
inline constexpr std::size_t kMaxGuildCommentCharacters = 1000;

// The entry's connect host as it is to be stored (trimmed of surrounding Unicode white
// space; none when absent or only white space), or InvalidSettings. The checks, in
// order: a valid guild name; a port other than 0; a key, when given, of 16 to 1024
// bytes; a comment of at most 1000 characters; a trimmed connect host of at most 253
// bytes without any white-space or control character (U+0000..U+001F,
// U+007F..U+009F) inside.
[[nodiscard]] std::expected<std::optional<std::string>, GuildPeerStoreError>
validate_guild_peer_settings(const GuildPeerSettings& entry);

// Nothing when no `linked_servers` row has `name` as its host name (ASCII letter case
// ignored); RegisteredAsLink when one has; Storage when the query fails. Runs on the
// caller's connection, inside the caller's transaction if any.
[[nodiscard]] std::expected<void, GuildPeerStoreError> ensure_not_registered_as_link(Connection& connection,
                                                                              std::string_view name);

} // namespace kestrum
