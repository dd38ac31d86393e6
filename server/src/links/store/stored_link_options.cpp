/*
 * Turns the raw option columns of a row into typed values, all or nothing. Every column is parsed
 * first, and one that does not parse, or a reconnect period below 1, makes the whole result empty.
 * No default replaces a bad value, so callers can tell a damaged row.
 */
#include "links/store/stored_link_options.hpp"

#include "persistence/links/linked_server_rows.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {

std::optional<StoredLinkOptions>
read_stored_link_options(const LinkedServerOptionColumns& columns) {
  const std::optional<LinkCompressionMode> compression =
      parse_link_compression_mode(columns.compression_mode);
  const std::optional<bool> auto_reconnect = stored_flag(columns.auto_reconnect);
  const std::optional<bool> redirect = stored_flag(columns.redirect_target);
  const std::optional<LinkAuthMode> auth = parse_link_auth_mode(columns.auth_mode);
  if (!compression || !auto_reconnect || !redirect || !auth || columns.reconnect_seconds < 1) {
    return std::nullopt;
  }
  return StoredLinkOptions{.compression_mode = *compression,
                           .auto_reconnect = *auto_reconnect,
                           .reconnect_seconds = columns.reconnect_seconds,
                           .redirect_target = *redirect,
                           .auth_mode = *auth};
}

} // namespace kestrum
