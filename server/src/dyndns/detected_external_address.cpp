#include "dyndns/detected_external_address.hpp"

#include "core/diagnostic_line.hpp"
#include "core/public_ipv4.hpp"

namespace kestrum {

bool record_provider_address(DetectedExternalAddress& detected, const IpAddress& address,
                             std::string_view source_word) {
  const std::uint32_t number = address.v4_number();
  const std::uint32_t previous = detected.reported_address->exchange(number);
  detected.lookup_status.store(1);
  detected.reported_source.store(kExternalAddressFromProvider);
  if (previous == number) {
    return false;
  }
  DiagnosticLine("KESTRUM_EXTERNAL_ADDRESS_DETECTED")
      .field("address", ip_address_text(address))
      .field("source", source_word)
      .emit();
  return true;
}

} // namespace kestrum
