// The rules of a configured linked server's values.

#include "persistence/links/linked_server_values.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkedServerValues, HostNamesAreTrimmedLowerCasedAndRefusedWhenTheyCouldSplitAField) {
  struct HostCase {
    std::string text;
    std::optional<std::string> stored;
  };
  const std::vector<HostCase> cases = {
      {" Peer-One ", "peer-one"},
      {"\tHUB.example\n", "hub.example"},
      {"Äb.example", "Äb.example"}, // only ASCII letters fold
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"peer one", std::nullopt},
      {"peer\tone", std::nullopt},
      {"peer\"one", std::nullopt},
      {"peer\x7Fone", std::nullopt},
      {"peer\xC2\x85one", std::nullopt},     // U+0085, a control character
      {"peer\xE3\x80\x80one", std::nullopt}, // U+3000, white space
      {"peer\xFFone", std::nullopt},         // not UTF-8
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(normalize_linked_hostname(c.text), c.stored) << c.text;
  }
  // The address look-up's check keeps letter case and quotes.
  EXPECT_EQ(normalize_linked_server_host(" Peer\"A "), "Peer\"A");
  EXPECT_EQ(normalize_linked_server_host("peer a"), std::nullopt);
}

TEST(LinkedServerValues, LanOverridesAndFingerprintsTakeTheirStoredForm) {
  using Value = std::expected<std::optional<std::string>, InvalidLinkValue>;
  const auto none = Value(std::optional<std::string>());
  const auto invalid = Value(std::unexpected(InvalidLinkValue{}));
  const auto stored = [](std::string text) { return Value(std::optional<std::string>(text)); };

  EXPECT_EQ(normalize_lan_override_ip(" 192.168.0.10 "), stored("192.168.0.10"));
  EXPECT_EQ(normalize_lan_override_ip("2001:0DB8:0:0:0:0:0:1"), stored("2001:db8::1"));
  EXPECT_EQ(normalize_lan_override_ip(std::nullopt), none);
  EXPECT_EQ(normalize_lan_override_ip("  "), none);
  EXPECT_EQ(normalize_lan_override_ip("lan-host"), invalid);
  EXPECT_EQ(normalize_lan_override_ip("10.0.0.256"), invalid);
  EXPECT_TRUE(is_stored_lan_override_ip(std::nullopt));
  EXPECT_TRUE(is_stored_lan_override_ip("2001:db8::1"));
  EXPECT_FALSE(is_stored_lan_override_ip("2001:DB8::1"));
  EXPECT_FALSE(is_stored_lan_override_ip(""));

  const std::string pin(64, 'a');
  EXPECT_EQ(normalize_tls_fingerprint(pin), stored(pin));
  EXPECT_EQ(normalize_tls_fingerprint(std::string(64, 'A')), invalid);
  EXPECT_EQ(normalize_tls_fingerprint(std::string(63, 'a')), invalid);
  EXPECT_EQ(normalize_tls_fingerprint(std::string(64, 'g')), invalid);
  EXPECT_EQ(normalize_tls_fingerprint(""), none);
  EXPECT_EQ(normalize_tls_fingerprint(std::nullopt), none);
}

TEST(LinkedServerValues, LinkAddressesSplitIntoHostAndPort) {
  struct SplitCase {
    std::string text;
    std::optional<StoredLinkHostPort> split;
  };
  const std::vector<SplitCase> cases = {
      {"hub:8888", StoredLinkHostPort{"hub", 8888}},
      {"[fe80::1]:8888", StoredLinkHostPort{"fe80::1", 8888}},
      {"hub:+8888", StoredLinkHostPort{"hub", 8888}},
      {"fe80::1:8888", std::nullopt},
      {"hub:", std::nullopt},
      {"hub:0", std::nullopt},
      {"hub:65536", std::nullopt},
      {"hub:-1", std::nullopt},
      {"hub", std::nullopt},
      {":8888", std::nullopt},
      {"[a]b]:1", std::nullopt},
      {"[hub]8888", std::nullopt},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split_host_port(c.text), c.split) << c.text;
  }
  EXPECT_EQ(link_endpoint_key(" Peer-A ", 8888), "peer-a:8888");
  EXPECT_EQ(linked_server_address_text("peer-a", 8888), "[peer-a]:8888");
}

TEST(LinkedServerValues, StoredWordsAreExact) {
  EXPECT_EQ(parse_link_compression_mode("max"), LinkCompressionMode::Max);
  EXPECT_EQ(parse_link_compression_mode("AUTO"), std::nullopt);
  EXPECT_EQ(parse_link_compression_mode("fast"), std::nullopt);
  EXPECT_EQ(parse_link_auth_mode("resolve"), LinkAuthMode::Resolve);
  EXPECT_EQ(parse_link_auth_mode("Password"), std::nullopt);
  EXPECT_TRUE(link_password_length_valid(std::string(1024, 'p')));
  EXPECT_FALSE(link_password_length_valid(std::string(1025, 'p')));
  EXPECT_FALSE(link_password_length_valid(""));
}

} // namespace
} // namespace kestrum
