#pragma once

// The link options that every linked_servers row stores alike (compression, the
// reconnect and redirect flags, the reconnect period and the sign-in mode), read back
// under the checks the store applies when it writes them. The records the store hands
// out for a row (the address look-up's LinkedServerTarget, the link configuration's
// LinkedServerEntry and the listing's LinkedServerSummary) and the LinkedServerDefinition
// a create or an import writes carry them as their `options`; a default
// StoredLinkOptions holds the columns' defaults.

#include <cstdint>
#include <optional>

#include "persistence/links/linked_server_values.hpp"

namespace kestrum {

struct LinkedServerOptionColumns;

struct StoredLinkOptions {
  LinkCompressionMode compression_mode = LinkCompressionMode::Auto;
  bool auto_reconnect = true;
  std::int64_t reconnect_seconds = 60; // at least 1
  bool redirect_target = true;
  LinkAuthMode auth_mode = LinkAuthMode::Password;

  friend bool operator==(const StoredLinkOptions&, const StoredLinkOptions&) = default;
};

// The options of a row; none when one of them does not read as stored (a row the store
// did not write).
[[nodiscard]] std::optional<StoredLinkOptions>
read_stored_link_options(const LinkedServerOptionColumns& columns);

} // namespace kestrum
