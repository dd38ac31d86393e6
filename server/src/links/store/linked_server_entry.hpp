#pragma once

// LinkedServerEntry: the link settings of one configured outbound server link, as the
// linked-server repository derives them from one enabled `linked_servers` row. The
// outbound link task of that server reads it from a watch value; the supervisor pass
// publishes a new entry only when some field differs. A plain value.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

struct LinkedServerEntry {
  // Identifies the server among the configured links (the key of the running-links
  // table, also what the link registry is asked about).
  std::string key;
  // The host name as configured, shown in diagnostic lines.
  std::string host;
  std::uint16_t port = 0;
  std::string password_ciphertext;
  std::optional<std::string> lan_override_ip;
  std::string compression_mode;
  bool auto_reconnect = true;
  std::uint64_t reconnect_seconds = 60;
  bool redirect_target = true;
  std::string remote_password_ciphertext;
  std::string auth_mode;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const LinkedServerEntry&, const LinkedServerEntry&) = default;
};

} // namespace kestrum
