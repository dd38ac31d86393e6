/*
 * Binds the IPv6 listening section to the shared side-switch helpers, which read and write its one
 * boolean.
 */
#include "settings/network_ipv6.hpp"

#include "json/json_codec.hpp"
#include "settings/side_switch.hpp"

namespace kestrum {

const JsonDocumentType<StoredNetworkIpv6>& StoredNetworkIpv6::json_type() {
  using D = StoredNetworkIpv6;
  // Built once, on the first call. An absent key leaves listen_ipv6 at its initialiser, true, so
  // IPv6 is off only when stored so.
  static const JsonDocumentType<D> type("StoredNetworkIpv6", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::listen_ipv6>("listenIpv6").defaulted(),
                                        });
  return type;
}

std::expected<bool, AccountStoreError> read_network_ipv6_switch(Connection& connection) {
  return read_side_switch<StoredNetworkIpv6, &StoredNetworkIpv6::listen_ipv6>(
      connection, kNetworkIpv6Section, "KESTRUM_NETWORK_IPV6_SETTINGS_DEGRADED");
}

std::expected<void, AccountStoreError>
write_network_ipv6_switch(Connection& connection, bool listen_ipv6, std::string_view updater) {
  // The key must match the one in json_type, or a stored false would read back as true.
  return write_side_switch(connection, kNetworkIpv6Section, "listenIpv6", listen_ipv6, updater);
}

} // namespace kestrum
