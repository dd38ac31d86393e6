// The capability negotiation: what an offer is answered with and which session flags
// it sets, by the acceptance rules and the offer's grammar.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/xkp_negotiation.hpp"

namespace kestrum {
namespace {

// The four grants a case hands to the negotiation, in the order of its bool arguments; each is off
// by default, so a case names just those it gives.
struct Permits {
  bool tls = false;
  bool extended = false;
  bool backup = false;
  bool ipv4 = false;
};

// `reply` is compared as text, so the order of its codes counts; the order in `flags` does not,
// since they are turned into an array of bytes first.
struct NegotiationCase {
  std::string name;
  std::string offer;
  Permits permits;
  std::uint16_t reply_type;
  std::string reply;
  std::vector<XkpAccept> flags; // the accept bytes set, all others clear
  std::uint32_t hash_on = 0;
  std::uint32_t mask = 0;
};

// In "3 9290 1 9230 9203 9290 9207" the leading 3 is the version, answered with 1; code 1 is
// unknown and the second 9290 a repeat, so "1 9290 9230 9203 9207" remains. Codes 9204 and 9400
// set no accept flag when accepted: they show in `hash_on` and `capability_mask`.
TEST(XkpNegotiation, AcceptsByTheRulesInOfferOrder) {
  const std::vector<NegotiationCase> cases = {
      {"version zero declines whatever is offered", "0 9203 9210", {.tls = true}, 9202, "1", {}},
      {"version alone accepts nothing", "1", {}, 9201, "1", {}},
      {"plain codes in offer order, unknown and repeated codes dropped",
       "3 9290 1 9230 9203 9290 9207",
       {},
       9201,
       "1 9290 9230 9203 9207",
       {XkpAccept::Utf8Text, XkpAccept::Compression, XkpAccept::LargePayloads, XkpAccept::SettingsQuery}},
      {"tls only when permitted", "1 9210", {}, 9201, "1", {}},
      {"tls permitted", "1 9210", {.tls = true}, 9201, "1 9210", {XkpAccept::Tls}},
      {"dependent codes need their base anywhere in the offer",
       "1 9274 9260 9203 9240",
       {},
       9201,
       "1 9274 9260 9203 9240",
       {XkpAccept::HashRequests, XkpAccept::ShareTakeover, XkpAccept::LargePayloads, XkpAccept::ShareDone}},
      {"dependent codes without their base",
       "1 9274 9260 9205 9400",
       {.extended = true},
       9201,
       "1",
       {}},
      {"fingerprint needs extended negotiation", "1 9204 9205", {}, 9201, "1 9204", {}, 1, 0},
      {"fingerprint and hash capability",
       "1 9205 9400 9204",
       {.extended = true},
       9201,
       "1 9205 9400 9204",
       {XkpAccept::Fingerprint},
       1,
       1},
      {"punch results only from IPv4 peers", "1 9270", {}, 9201, "1", {}},
      {"punch results from an IPv4 peer",
       "1 9270",
       {.ipv4 = true},
       9201,
       "1 9270",
       {XkpAccept::Punch}},
      {"backup needs extended, enabled backup, 9203 and 9274",
       "1 9330 9203 9274",
       {.extended = true, .backup = false},
       9201,
       "1 9203 9274",
       {XkpAccept::LargePayloads, XkpAccept::HashRequests}},
      {"backup accepted",
       "1 9330 9203 9274 9320",
       {.extended = true, .backup = true},
       9201,
       "1 9330 9203 9274 9320",
       {XkpAccept::BackupStorage, XkpAccept::LargePayloads, XkpAccept::HashRequests, XkpAccept::PrivateMessageCopy}},
      {"leading zeros and the largest value",
       "00001 09203 65535",
       {},
       9201,
       "1 9203",
       {XkpAccept::LargePayloads}},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = negotiate_xkp_capabilities(c.offer, c.permits.tls, c.permits.extended,
                                                   c.permits.backup, c.permits.ipv4);
    // An ASSERT, because the lines below dereference the result; an offer that fails to decode
    // ends the whole test here, later cases included.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->reply.message_type, c.reply_type);
    EXPECT_EQ(result->reply.payload.view(), c.reply);
    // Starts zeroed and is compared whole, so a flag set beyond the expected ones fails the case
    // as well.
    std::array<std::uint8_t, kXkpAcceptCount> expected{};
    for (const XkpAccept flag : c.flags) {
      expected[static_cast<std::size_t>(flag)] = 1;
    }
    EXPECT_EQ(result->accept, expected);
    EXPECT_EQ(result->hash_on, c.hash_on);
    EXPECT_EQ(result->capability_mask, c.mask);
  }
}

// Every permit is granted, so a refusal can only come from the text of the offer.
TEST(XkpNegotiation, UndecodableOffers) {
  // Numbers must fit 16 bits, whether version (65536) or code (70000), and are parted by exactly
  // one space. The explicit length 2 keeps the NUL, which would otherwise end the string after
  // "1".
  const std::vector<std::string> offers = {"", " ", "1 ", " 1", "1  9203", "+1", "1 -9203", "1 9203x", "65536", "1 70000",
        std::string("1\0", 2), "1\t9203"};
  for (const std::string& offer : offers) {
    SCOPED_TRACE(offer);
    EXPECT_FALSE(negotiate_xkp_capabilities(offer, true, true, true, true).has_value());
  }
}

} // namespace
} // namespace kestrum
