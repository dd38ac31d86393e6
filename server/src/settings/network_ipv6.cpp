#include "settings/network_ipv6.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "persistence/side_section_store.hpp"

namespace kestrum {

const JsonDocumentType<StoredNetworkIpv6>& StoredNetworkIpv6::json_type() {
  using D = StoredNetworkIpv6;
  static const JsonDocumentType<D> type("StoredNetworkIpv6", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::listen_ipv6>("listenIpv6").defaulted(),
                                        });
  return type;
}

std::expected<bool, AccountStoreError> read_network_ipv6_switch(Connection& connection) {
  auto stored = read_side_section_text(connection, kNetworkIpv6Section);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return StoredNetworkIpv6{}.listen_ipv6;
  }
  if (is_json_object_text(**stored)) {
    if (auto document = json_from_text<StoredNetworkIpv6>(**stored); document) {
      return document->listen_ipv6;
    }
  }
  DiagnosticLine("KESTRUM_NETWORK_IPV6_SETTINGS_DEGRADED")
      .field("error_id", "invalid-document")
      .emit();
  return StoredNetworkIpv6{}.listen_ipv6;
}

std::expected<void, AccountStoreError>
write_network_ipv6_switch(Connection& connection, bool listen_ipv6, std::string_view updater) {
  auto written = write_side_section_key(connection, kNetworkIpv6Section, "listenIpv6",
                                        JsonValue(listen_ipv6), updater);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

} // namespace kestrum
