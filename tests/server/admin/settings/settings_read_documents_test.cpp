// The external address document, from the detection record and the two IPv6 cells.

#include "admin/settings/settings_read_documents.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dyndns/detected_external_address.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

std::array<std::uint8_t, 16> document_v6(std::string_view text) { return parse_ip_address(text).value().octets; }

TEST(ExternalAddressDocument, WhatIsKnownAndWhatDiffers) {
  DetectedExternalAddress detected;
  EXPECT_EQ(json_to_text(external_address_document(detected, std::nullopt, {})),
            R"({"service":"https://api.skerrow.net","address":null,"status":"not_yet","source":null,)"
            R"("ipv6":null,"ipv6State":"unknown","ipv6Observed":null,"ipv6ObservedState":"not_yet",)"
            R"("ipv6Mismatch":false})");

  detected.reported_address->store(0xCB007105); // 203.0.113.5
  detected.lookup_status.store(1);
  detected.reported_source.store(2);
  const LocalIpv6Status available{LocalIpv6Status::State::Available, document_v6("2400:1::a")};
  const ObservedIpv6 same{ObservedIpv6::Kind::Observed, document_v6("2400:1::a")};
  const ObservedIpv6 other{ObservedIpv6::Kind::Observed, document_v6("2400:1::b")};
  EXPECT_EQ(json_to_text(external_address_document(detected, available, same)),
            R"({"service":"https://api.skerrow.net","address":"203.0.113.5","status":"succeeded",)"
            R"("source":"upnp","ipv6":"2400:1::a","ipv6State":"available","ipv6Observed":"2400:1::a",)"
            R"("ipv6ObservedState":"observed","ipv6Mismatch":false})");
  EXPECT_TRUE(external_address_document(detected, available, other).ipv6_mismatch);
  // Without a local address there is nothing to differ from.
  const LocalIpv6Status none{LocalIpv6Status::State::None, {}};
  const admin_api::ExternalAddressDocument unknown = external_address_document(detected, none, other);
  EXPECT_FALSE(unknown.ipv6_mismatch);
  EXPECT_EQ(unknown.ipv6_state, admin_api::Ipv6State::None);
  EXPECT_EQ(external_address_document(detected, none, {ObservedIpv6::Kind::NoRoute, {}}).ipv6_observed_state,
            admin_api::Ipv6ObservedState::Unreachable);
}

} // namespace
} // namespace kestrum
