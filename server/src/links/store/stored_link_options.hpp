#pragma once

// The link options that every linked_servers row stores alike (compression, the
// reconnect and redirect flags, the reconnect period and the sign-in mode), read back
// under the checks the store applies when it writes them. The rows of the address
// look-up, the enabled entries and the listing all carry them as their `options`.

#include <cstdint>
#include <optional>

#include "persistence/linked_server_rows.hpp"
#include "persistence/linked_server_values.hpp"
#include "persistence/stored_integer.hpp"

namespace kestrum {

struct StoredLinkOptions {
  LinkCompressionMode compression_mode{};
  bool auto_reconnect = false;
  std::int64_t reconnect_seconds = 0; // at least 1
  bool redirect_target = false;
  LinkAuthMode auth_mode{};
};

// The options of a row; none when one of them does not read as stored (a row the store
// did not write).
[[nodiscard]] inline std::optional<StoredLinkOptions>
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
