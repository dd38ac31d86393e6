#pragma once

// LinkedServerEntry: the link settings of one configured outbound server link, as the
// linked-server repository derives them from one enabled `linked_servers` row. The
// outbound link task of that server reads it from a watch value; the supervisor pass
// publishes a new entry only when some field differs. A plain value.
//
// The entry keeps the two passwords sealed, as stored: each attempt opens the one it
// needs through the LinkPasswordSource (links/store/link_password_source.hpp) and
// wipes it afterwards, so no plaintext lives as long as the configuration.

#include <cstdint>
#include <optional>
#include <string>

#include "links/store/stored_link_options.hpp"

namespace kestrum {

struct LinkedServerEntry {
  // Identifies the server among the configured links (the key of the running-links
  // table, also what the link registry is asked about): the stored host name.
  std::string key;
  // The host name as configured, shown in diagnostic lines.
  std::string host;
  std::uint16_t port = 0;
  // "[" host "]:" port.
  std::string address;
  std::string password_ciphertext;
  std::optional<std::string> lan_override_ip;
  StoredLinkOptions options;
  std::string remote_password_ciphertext; // empty: no remote password
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const LinkedServerEntry&, const LinkedServerEntry&) = default;
};

} // namespace kestrum
