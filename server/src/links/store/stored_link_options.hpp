#pragma once

// The link options that every linked_servers row stores alike (compression, the
// reconnect and redirect flags, the reconnect period and the sign-in mode), read back
// under the checks the store applies when it writes them. The rows of the address
// look-up, the enabled entries and the listing all carry these columns under the same
// names.

#include <cstdint>
#include <optional>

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

// The options of `row`; none when one of them does not read as stored (a row the store
// did not write).
template <class Row>
[[nodiscard]] std::optional<StoredLinkOptions> read_stored_link_options(const Row& row) {
  const std::optional<LinkCompressionMode> compression =
      parse_link_compression_mode(row.compression_mode);
  const std::optional<bool> auto_reconnect = stored_flag(row.auto_reconnect);
  const std::optional<bool> redirect = stored_flag(row.redirect_target);
  const std::optional<LinkAuthMode> auth = parse_link_auth_mode(row.auth_mode);
  if (!compression || !auto_reconnect || !redirect || !auth || row.reconnect_seconds < 1) {
    return std::nullopt;
  }
  return StoredLinkOptions{.compression_mode = *compression,
                           .auto_reconnect = *auto_reconnect,
                           .reconnect_seconds = row.reconnect_seconds,
                           .redirect_target = *redirect,
                           .auth_mode = *auth};
}

} // namespace kestrum
