#include "admin_https/admin_certificate_inspection.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin_https/admin_test_certificates.hpp"

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes der_test_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A DER element with the short length form (the tests' structures are small).
Bytes der_test_element(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag, static_cast<std::uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der_test_concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The walked part of a certificate: SEQ { SEQ { [0], INT, SEQ, SEQ, SEQ { start, end } } }.
Bytes der_test_certificate(const Bytes& validity_content, bool with_version = true) {
  Bytes tbs = der_test_concat({with_version ? der_test_element(0xA0, der_test_element(0x02, {2})) : Bytes{},
                      der_test_element(0x02, {7}), der_test_element(0x30, {}), der_test_element(0x30, {}),
                      der_test_element(0x30, validity_content)});
  return der_test_element(0x30, der_test_element(0x30, tbs));
}

Bytes der_test_utc(std::string_view text) { return der_test_element(23, der_test_bytes(text)); }
Bytes der_test_generalized(std::string_view text) { return der_test_element(24, der_test_bytes(text)); }

TEST(DerElement, LengthForms) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<std::size_t> content_size;
    std::size_t rest_size = 0;
  };
  const std::vector<Case> cases = {
      {"short form", {0x04, 0x02, 'a', 'b', 'c'}, 2, 1},
      {"one length byte", der_test_concat({{0x04, 0x81, 0x03}, der_test_bytes("xyz")}), 3, 0},
      {"four length bytes", der_test_concat({{0x04, 0x84, 0, 0, 0, 1}, {'q'}}), 1, 0},
      {"indefinite form 0x80", {0x30, 0x80, 0x00, 0x00}, std::nullopt},
      {"five length bytes 0x85", {0x04, 0x85, 0, 0, 0, 0, 1, 'q'}, std::nullopt},
      {"one byte only", {0x04}, std::nullopt},
      {"length bytes cut off", {0x04, 0x82, 0x01}, std::nullopt},
      {"content longer than input", {0x04, 0x03, 'a'}, std::nullopt},
      {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_der_element(c.input);
    ASSERT_EQ(parsed.has_value(), c.content_size.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->tag, c.input[0]) << c.name;
      EXPECT_EQ(parsed->content.size(), *c.content_size) << c.name;
      EXPECT_EQ(parsed->rest.size(), c.rest_size) << c.name;
    }
  }
}

TEST(DerTime, Forms) {
  struct Case {
    std::uint8_t tag;
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {23, "491231235959Z", 2524607999},   // 2049-12-31T23:59:59Z
      {23, "500101000000Z", -631152000},   // 1950-01-01T00:00:00Z
      {24, "20300101000000Z", 1893456000}, // 2030-01-01T00:00:00Z
      {24, "20240229120000Z", 1709208000}, // a leap day
      {24, "20230229120000Z", std::nullopt},
      {24, "2030010100000Z", std::nullopt},   // 14 characters
      {24, "203001010000000Z", std::nullopt}, // 16 characters
      {24, "20300101000000.5Z", std::nullopt},
      {24, "20300101000060Z", std::nullopt}, // leap second
      {24, "20300101240000Z", std::nullopt},
      {24, "20301301000000Z", std::nullopt},
      {24, "20300101000000+", std::nullopt},
      {23, "30010100000Z", std::nullopt},  // 12 characters
      {23, "3001010000-0Z", std::nullopt}, // not a digit
      {24, "491231235959Z", std::nullopt}, // UTCTime text under the other tag
      {22, "491231235959Z", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes content = der_test_bytes(c.text);
    EXPECT_EQ(parse_der_time(c.tag, content), c.seconds) << c.text;
  }
}

TEST(CertificateValidity, WalksTheStructure) {
  const Bytes validity = der_test_concat({der_test_utc("240101000000Z"), der_test_generalized("20500101000000Z")});
  const auto read = read_certificate_validity(der_test_certificate(validity));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->not_before, 1704067200);
  EXPECT_EQ(read->not_after, 2524608000);
  EXPECT_TRUE(read_certificate_validity(der_test_certificate(validity, false)));

  struct Bad {
    const char* name;
    Bytes der;
  };
  const std::vector<Bad> bad = {
      {"end time unreadable", der_test_certificate(der_test_concat({der_test_utc("240101000000Z"), der_test_utc("24010100000Z")}))},
      {"no end time", der_test_certificate(der_test_utc("240101000000Z"))},
      {"outer not a sequence", der_test_element(0x31, der_test_element(0x30, {0x02, 0x01, 0x07}))},
      {"empty outer sequence", der_test_element(0x30, {})},
      {"serial missing", der_test_element(0x30, der_test_element(0x30, der_test_concat({der_test_element(0x30, {}), der_test_element(0x30, {})})))},
      // The validity's first element in the indefinite form, then with five length bytes.
      {"indefinite length", der_test_certificate({23, 0x80, '2', '4'})},
      {"length 0x85", der_test_certificate({23, 0x85, 0, 0, 0, 0, 13})},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(read_certificate_validity(b.der)) << b.name;
  }
}

TEST(DnsHostName, Rules) {
  for (const char* good : {"admin.example.net", "a", "x-1.Example.NET", "localhost"}) {
    EXPECT_TRUE(is_valid_dns_host_name(good)) << good;
  }
  const std::string long_label(64, 'a');
  for (const std::string& bad : {std::string(), std::string("-a.example.net"),
                                 std::string("a-.example.net"), std::string("a..b"),
                                 std::string("a b.net"), std::string("a.net."), long_label,
                                 std::string("a_b.net")}) {
    EXPECT_FALSE(is_valid_dns_host_name(bad)) << bad;
  }
}

constexpr std::int64_t kInspectedAt = 1'800'000'000;

TEST(InspectCertificate, AcceptsAMatchingChainAndKey) {
  const test::TestCertificate made = test::make_test_certificate();
  const auto inspected = inspect_certificate(made.chain_pem, made.key_pem, "admin.example.net", kInspectedAt);
  ASSERT_TRUE(inspected) << certificate_rejection_name(inspected.error());
  EXPECT_EQ(inspected->fingerprint.size(), 64U);
  EXPECT_EQ(inspected->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(inspected->not_before, 1'700'000'000);
  EXPECT_EQ(inspected->not_after, 1'900'000'000);
  EXPECT_TRUE(inspected->certified.leaf);
  EXPECT_TRUE(inspected->certified.key);
  // The same certificate gives the same fingerprint; the host's letter case does not
  // matter to the name check.
  const auto again = inspect_certificate(made.chain_pem, made.key_pem, "ADMIN.example.net", kInspectedAt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, inspected->fingerprint);
}

TEST(InspectCertificate, Refusals) {
  const test::TestCertificate made = test::make_test_certificate();
  const test::TestCertificate other = test::make_test_certificate();
  const auto utc49 = test::make_test_certificate(test::certificate_shape_texts("200101000000Z", "491231235959Z"));
  const auto utc50 = test::make_test_certificate(test::certificate_shape_texts("200101000000Z", "500101000000Z"));
  const auto fraction = test::make_test_certificate(test::certificate_shape_texts("20200101000000.5Z", "20400101000000Z"));
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    std::string host;
    std::int64_t now;
    std::optional<CertificateRejection> rejection;
  };
  const std::vector<Case> cases = {
      {"expired at the end", made.chain_pem, made.key_pem, "admin.example.net", 1'900'000'000,
       CertificateRejection::Expired},
      {"not yet valid", made.chain_pem, made.key_pem, "admin.example.net", 1'699'999'999,
       CertificateRejection::NotYetValid},
      {"valid from its first second", made.chain_pem, made.key_pem, "admin.example.net",
       1'700'000'000, std::nullopt},
      {"another host", made.chain_pem, made.key_pem, "other.example.net", kInspectedAt,
       CertificateRejection::WrongHost},
      {"no DNS name", made.chain_pem, made.key_pem, "not a name", kInspectedAt,
       CertificateRejection::WrongHost},
      {"another key", made.chain_pem, other.key_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Rejected},
      {"no key", made.chain_pem, made.chain_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Unreadable},
      {"no certificate", made.key_pem, made.key_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Unreadable},
      {"not PEM", "certificate", made.key_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Unreadable},
      {"UTCTime 49 is 2049", utc49.chain_pem, utc49.key_pem, "admin.example.net", kInspectedAt, std::nullopt},
      {"UTCTime 50 is 1950", utc50.chain_pem, utc50.key_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Expired},
      {"fractional seconds", fraction.chain_pem, fraction.key_pem, "admin.example.net", kInspectedAt,
       CertificateRejection::Unreadable},
  };
  for (const Case& c : cases) {
    const auto inspected = inspect_certificate(c.chain, c.key, c.host, c.now);
    if (c.rejection) {
      ASSERT_FALSE(inspected) << c.name;
      EXPECT_EQ(inspected.error(), *c.rejection)
          << c.name << ": " << certificate_rejection_name(inspected.error());
    } else {
      EXPECT_TRUE(inspected) << c.name << ": " << certificate_rejection_name(inspected.error());
    }
  }
}

TEST(InspectCertificate, ReadsTheWholeChainLeafFirst) {
  const test::TestCertificate leaf = test::make_test_certificate();
  const test::TestCertificate intermediate = test::make_test_certificate(test::certificate_shape({"ca.example"}));
  const auto inspected = inspect_certificate(leaf.chain_pem + intermediate.chain_pem, leaf.key_pem,
                                             "admin.example.net", kInspectedAt);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->certified.intermediates.size(), 1U);
  // The same chain the other way round is refused: its leaf names another host.
  EXPECT_EQ(inspect_certificate(intermediate.chain_pem + leaf.chain_pem, leaf.key_pem,
                                "admin.example.net", kInspectedAt)
                .error(),
            CertificateRejection::WrongHost);
}

} // namespace
} // namespace kestrum
