#pragma once

// The IPv6 listening switch, kept in the settings section "network_ipv6": whether the
// OpenNap listener also serves the IPv6 wildcard twin of each IPv4 wildcard endpoint.
//
//   StoredNetworkIpv6   {"listenIpv6": bool}   a JSON object, optionally surrounded by
//                       white space; "listenIpv6" absent counts as true; other keys
//                       are ignored on reading and kept on writing; "listenIpv6"
//                       given twice, or not a boolean, makes the document unusable.
//
// Reading is lenient: an absent section gives true; an unusable document gives true
// and one line "KESTRUM_NETWORK_IPV6_SETTINGS_DEGRADED error_id=invalid-document"; only
// a database failure is an error. Writing replaces "listenIpv6" in the stored object
// (an unusable document is replaced by a new object) and upserts the section without a
// revision check (persistence/settings/side_section_store.hpp).
//
// Both run on the caller's connection inside its transaction; thread-safe as far as
// the connection is used by one thread.

#include <expected>
#include <string_view>

#include "json/json_document.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kNetworkIpv6Section = "network_ipv6";

struct StoredNetworkIpv6 {
  bool listen_ipv6 = true;

  friend bool operator==(const StoredNetworkIpv6&, const StoredNetworkIpv6&) = default;
  static const JsonDocumentType<StoredNetworkIpv6>& json_type();
};

// The stored switch, by the reading rules above; Storage for a database failure.
[[nodiscard]] std::expected<bool, AccountStoreError>
read_network_ipv6_switch(Connection& connection);

// Stores the switch with `updater`; Storage for a database failure.
[[nodiscard]] std::expected<void, AccountStoreError>
write_network_ipv6_switch(Connection& connection, bool listen_ipv6, std::string_view updater);

} // namespace kestrum
