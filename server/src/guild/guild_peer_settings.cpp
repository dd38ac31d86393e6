/*
 * Decides whether a submitted guild peer entry may be stored, and turns the store's errors into
 * text. Validation stops at the first broken rule and otherwise returns the connect host in the
 * form to be stored, so callers must write that result and not the submitted field. The link check
 * is a separate query on the caller's connection, which lets an insert run it inside its own
 * transaction.
 */
#include "guild/guild_peer_settings.hpp"

#include "core/plain_token.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum {
std::unexpected<GuildPeerStoreError> guild_peer_failure(GuildPeerStoreError::Kind kind) {
  GuildPeerStoreError error;
  error.kind = kind;
  return std::unexpected(std::move(error));
}

std::string_view error_text(const GuildPeerStoreError& error) noexcept {
  switch (error.kind) {
  case GuildPeerStoreError::Kind::InvalidSettings:
    return "guild peer settings are invalid";
  case GuildPeerStoreError::Kind::RegisteredAsLink:
    return "the server is registered as a link";
  case GuildPeerStoreError::Kind::Storage:
    return "guild peer storage failed";
  case GuildPeerStoreError::Kind::AlreadyExists:
    return "guild peer already exists";
  case GuildPeerStoreError::Kind::NotFound:
    return "guild peer does not exist";
  case GuildPeerStoreError::Kind::InvalidStoredPeer:
    return "stored guild peer is invalid";
  }
  // The switch returns for each enumerator, so only a value outside the enumeration gets here.
  return "guild peer storage failed";
}

std::string error_debug(const GuildPeerStoreError& error) {
  switch (error.kind) {
  case GuildPeerStoreError::Kind::InvalidSettings:
    return "InvalidSettings";
  case GuildPeerStoreError::Kind::RegisteredAsLink:
    return "RegisteredAsLink";
  case GuildPeerStoreError::Kind::Storage:
    // Only this form shows the cause underneath; error_text leaves it out.
    return "Storage(" + error_debug(error.storage) + ")";
  case GuildPeerStoreError::Kind::AlreadyExists:
    return "AlreadyExists";
  case GuildPeerStoreError::Kind::NotFound:
    return "NotFound";
  case GuildPeerStoreError::Kind::InvalidStoredPeer:
    return "InvalidStoredPeer";
  }
  return "Unknown";
}

std::expected<std::optional<std::string>, GuildPeerStoreError>
validate_guild_peer_settings(const GuildPeerSettings& entry) {
  using Kind = GuildPeerStoreError::Kind;
  if (!protocol::is_valid_guild_name(entry.hostname) || entry.port == 0) {
    return guild_peer_failure(Kind::InvalidSettings);
  }
  // A missing key passes, since a change may keep the stored one; insert_guild_peer demands it
  // itself. 15 bytes are refused, 16 and 1024 pass.
  if (entry.key && (entry.key->size() < kMinGuildKeyBytes || entry.key->size() > kMaxGuildKeyBytes)) {
    return guild_peer_failure(Kind::InvalidSettings);
  }
  // Validity comes first, so that only well-formed text is counted. The limit is in characters:
  // 1000 two-byte characters take 2000 bytes and pass.
  if (!encoding::is_valid_utf8(entry.comment) ||
      utf8_char_count(entry.comment) > kMaxGuildCommentCharacters) {
    return guild_peer_failure(Kind::InvalidSettings);
  }
  if (!entry.connect_host) {
    return std::optional<std::string>();
  }
  const std::string_view host = trim_white_space(*entry.connect_host);
  if (host.empty()) {
    return std::optional<std::string>();
  }
  // Measured in bytes after trimming, so a host of 253 bytes with blanks around it passes. Any
  // white space still found lies inside the host.
  if (host.size() > kMaxGuildConnectHostBytes || !has_no_space_or_control(host)) {
    return guild_peer_failure(Kind::InvalidSettings);
  }
  return std::optional<std::string>(std::string(host));
}

std::expected<void, GuildPeerStoreError> ensure_not_registered_as_link(Connection& connection,
                                                                 std::string_view name) {
  auto storage_failure = [](SqliteError sqlite) {
    GuildPeerStoreError error;
    error.kind = GuildPeerStoreError::Kind::Storage;
    error.storage = std::move(sqlite);
    return std::unexpected(std::move(error));
  };
  auto statement =
      connection.prepare("SELECT 1 FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE LIMIT 1");
  if (!statement) {
    return storage_failure(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(name); !bound) {
    return storage_failure(std::move(bound.error()));
  }
  auto found = statement->step();
  if (!found) {
    return storage_failure(std::move(found.error()));
  }
  // The query yields a row only when the name is taken, so the presence of a row is the whole
  // answer.
  if (*found) {
    return guild_peer_failure(GuildPeerStoreError::Kind::RegisteredAsLink);
  }
  return {};
}

} // namespace kestrum
