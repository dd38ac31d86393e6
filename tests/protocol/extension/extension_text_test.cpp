/*
 * Checks the text payloads of the protocol extension: capability offers, punch commands and
 * results, share declarations and result lines. Parsers are strict about spacing, length and case,
 * and return nullopt or Malformed instead of repairing the input. Formatters are compared with
 * literal text, and a capability list is also read back by its parser. Widest values and near
 * misses fill most of the tables.
 */
#include "protocol/extension/extension_text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(CapabilityOffer, Parses) {
  // Numbers are separated by exactly one space, with none at either end. Leading zeros are
  // accepted, so "00009" is 9, but signs are not, and a value above 65535 anywhere refuses the
  // whole offer. The first number is required, the codes after it are not.
  const std::vector<std::pair<std::string, std::optional<CapabilityOffer>>> cases = {
      {"1", CapabilityOffer{1, {}}},
      {"1 9203 9204", CapabilityOffer{1, {9203, 9204}}},
      {"0001 00009", CapabilityOffer{1, {9}}},
      {"65535 0", CapabilityOffer{65535, {0}}},
      {"1 ", std::nullopt},
      {"1  9203", std::nullopt},
      {"1 9203 ", std::nullopt},
      {" 1", std::nullopt},
      {"x 9203", std::nullopt},
      {"70000 9203", std::nullopt},
      {"1 9203 70000", std::nullopt},
      {"1 +5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, offer] : cases) {
    EXPECT_EQ(parse_capability_offer(text), offer) << "[" << text << "]";
  }
}

TEST(CapabilityList, Formats) {
  const std::vector<std::uint16_t> codes = {9203, 9204};
  EXPECT_EQ(format_capability_list(1, codes), "1 9203 9204");
  // Without the leading number the text is a bare list of codes. It must not be given to
  // parse_capability_offer, which would take 9203 as the leading number and leave only 9204 as a
  // code.
  EXPECT_EQ(format_capability_list(std::nullopt, codes), "9203 9204");
  EXPECT_EQ(format_capability_list(0, {}), "0");
  EXPECT_EQ(format_capability_list(std::nullopt, {}), "");
  // What is written reads back.
  EXPECT_EQ(parse_capability_offer(format_capability_list(1, codes)),
            (CapabilityOffer{1, {9203, 9204}}));
}

TEST(Punch, FormatsTheCommand) {
  // The flag picks the last word: true writes "connect" and false writes "accept".
  EXPECT_EQ(format_punch_command("bob", {192, 0, 2, 7}, 6699, true),
            "punch bob 192.0.2.7 6699 connect");
  EXPECT_EQ(format_punch_command("bob", {0, 0, 0, 0}, 0, false), "punch bob 0.0.0.0 0 accept");
}

TEST(Punch, ParsesTheResult) {
  struct Case {
    std::string text;
    DecodeOutcome<PunchResult> outcome;
  };
  // The first word alone decides the type: once it is exactly "punched", each later defect is
  // Malformed, while any other word gives NotThisType. The result word is case-sensitive, and
  // nothing may follow it.
  const std::vector<Case> cases = {
      {"punched bob ok", PunchResult{"bob", true}},
      {"punched bob fail", PunchResult{"bob", false}},
      {"punched bob", Malformed{}},
      {"punched bob ok now", Malformed{}},
      {"punched bob OK", Malformed{}},
      {"punched  ok", Malformed{}}, // empty name
      {"punched bob ", Malformed{}},
      {"punched", Malformed{}},
      {"punched ", Malformed{}},
      {"punch bob ok", NotThisType{}},
      {"punchedx bob ok", NotThisType{}},
      {"", NotThisType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_punch_result(c.text), c.outcome) << "[" << c.text << "]";
  }
}

TEST(ShareDeclaration, Parses) {
  std::string hex;
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The bytes run from a0 to bf, so every first digit is a letter and no two bytes are equal; a
    // swapped or repeated byte would be noticed.
    digest[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  for (const std::uint8_t byte : digest) {
    // The high half comes first, so 0xa5 becomes "a5".
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 0xf];
  }
  std::string upper = hex;
  // Position 10 is the first digit of byte 5, 0xa5, so this changes the case of an 'a' and leaves
  // the value alone. The refusal can only be about case.
  upper[10] = 'A';

  using Kind = ShareDeclaration::Kind;
  // The row with two spaces and 63 digits, and the one with no space and 65, are both 72
  // characters long like a valid declaration. Checking the length alone would let them through, so
  // the separator and the digits must be checked too.
  const std::vector<std::pair<std::string, std::optional<ShareDeclaration>>> cases = {
      {"withdraw", ShareDeclaration{Kind::Withdraw, {}}},
      {"declare " + hex, ShareDeclaration{Kind::Declare, digest}},
      {"declare " + upper, std::nullopt},
      {"declare " + hex.substr(1), std::nullopt},
      {"declare " + hex + "0", std::nullopt},
      {"declare  " + hex.substr(1), std::nullopt},
      {"declare" + hex + "0", std::nullopt},
      {"Withdraw", std::nullopt},
      {"withdraw ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, declaration] : cases) {
    EXPECT_EQ(parse_share_declaration(text), declaration) << "[" << text << "]";
  }
}

TEST(ExtensionResult, Formats) {
  // The first two numbers are plain decimal and the third is hexadecimal, padded to 16 digits: 255
  // becomes 00000000000000ff.
  EXPECT_EQ(format_extension_result(ExtensionSuccess{5, 6, 255}), "ok 5 6 00000000000000ff");
  EXPECT_EQ(format_extension_result(ExtensionSuccess{0, 18446744073709551615ull,
                                                     0xfedcba9876543210ull}),
            "ok 0 18446744073709551615 fedcba9876543210");
  EXPECT_EQ(format_extension_result(ExtensionFailure{3}), "fail 3");
  EXPECT_EQ(format_number_pair(0, 18446744073709551615ull), "0 18446744073709551615");
}

} // namespace
} // namespace kestrum::protocol
