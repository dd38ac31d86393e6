#pragma once

// The writes of configured peers: creating one, changing one, and importing a list of
// them from an earlier server's data.
//
// Input rules (each failure is InvalidInput, checked before anything is sealed or the
// database is touched): the host name normalises (normalize_linked_hostname, so
// " Peer-One " is stored "peer-one"); the port is not 0; a password given is 1 to 1024
// bytes (a create and an import need both); a LAN override is blank or an IP address
// (stored canonical); reconnect seconds are at least 1; a fingerprint is empty or 64
// characters of 0-9 and a-f. An absent comment is stored as ''. Passwords are sealed
// under the installation secret; the sealed copies are wiped once written, the
// plaintexts are the caller's and never kept.
//
// Errors (LinkedServerStoreError): InvalidInput as above; AlreadyExists (create of an
// existing host name and port); NotFound (update of a missing one); RegisteredAsGuild
// (create or import of a host name the guild peer table holds; an update does not ask);
// Storage (database, secret or sealing failures). A create or update that fails writes
// nothing; an import that fails leaves the rows written before the failing entry to the
// caller's rollback.

#include <cstdint>
#include <optional>
#include <string>

#include "links/store/stored_link_options.hpp"
#include "persistence/links/linked_server_values.hpp"

namespace kestrum {

// One peer to create or import.
struct LinkedServerDefinition {
  std::string hostname;
  std::uint16_t port = 0;
  bool enabled = true;
  std::string password;        // a secret: what this server presents when it dials
  std::string remote_password; // a secret: what the peer must prove when it dials in
  std::optional<std::string> lan_override_ip;
  StoredLinkOptions options;
  std::optional<std::string> comment;
  std::optional<std::string> tls_fingerprint; // written by a create, never by an import
  bool network_build_19 = true;               // "19", else "18"
};

// A change of the peer (hostname, port). Absent passwords, authentication mode and
// redirect flag keep the stored ones; the LAN override, the comment and the fingerprint
// are written as given (absent clears them); the network build is not changed.
struct LinkedServerUpdate {
  std::string hostname;
  std::uint16_t port = 0;
  bool enabled = true;
  std::optional<std::string> password;
  std::optional<std::string> remote_password;
  std::optional<LinkAuthMode> auth_mode;
  std::optional<std::string> lan_override_ip;
  LinkCompressionMode compression_mode = LinkCompressionMode::Auto;
  bool auto_reconnect = true;
  std::int64_t reconnect_seconds = 60;
  std::optional<bool> redirect_target;
  std::optional<std::string> comment;
  std::optional<std::string> tls_fingerprint;
};

} // namespace kestrum
