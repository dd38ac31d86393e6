#include "links/frames/link_record_extension.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;
using protocol::SharedBytes;
using protocol::wire;

LinkFrame publication(std::string_view payload) {
  return LinkFrame{wire(MessageType::LinkServerPublication), SharedBytes::copy_of(payload)};
}

// What a link of `dialect` is sent of a frame this server wrote; none when withheld.
std::optional<LinkFrame> extension_adapted_for(const LinkFrame& frame, LinkDialect dialect) {
  FrameAdaptation adapted = adapt_link_frame(LinkDialect::Kestrum, dialect, frame, true);
  switch (adapted.kind) {
  case FrameAdaptationKind::Skip:
    return std::nullopt;
  case FrameAdaptationKind::Replaced:
    return adapted.frame;
  case FrameAdaptationKind::Unchanged:
    break;
  }
  return frame;
}

TEST(AdaptLinkFrame, CutsTheNinthFieldForOtherDialects) {
  struct Case {
    std::string payload;
    std::optional<std::string> narrow; // what RozuzUdo24, RozuzUdo23 and Vantrel get
  };
  const std::string eight = "hub.example 8888 \"Hub One\" 5 x 1 0 desc";
  const std::vector<Case> cases = {
      {eight, eight}, // nothing to cut
      {eight + " 1", eight},
      {eight + " 1 more fields", eight},
      {eight + " \"1 2\"", eight}, // a quoted ninth field goes with its quotes
      {eight + "  1", eight},      // a second space starts the ninth field
      {eight + " \"", eight},      // a lone opening quote is a ninth field too
      {"a b c d e f g \"h h\" 1", "a b c d e f g \"h h\""},
      {"a b c d e f g h", "a b c d e f g h"},
      {"a b c", "a b c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const LinkFrame frame = publication(c.payload);
    for (const LinkDialect dialect :
         {LinkDialect::RozuzUdo24, LinkDialect::RozuzUdo23, LinkDialect::Vantrel}) {
      const auto adapted = extension_adapted_for(frame, dialect);
      ASSERT_TRUE(adapted.has_value());
      EXPECT_EQ(adapted->message_type, wire(MessageType::LinkServerPublication));
      EXPECT_EQ(adapted->payload, *c.narrow);
      if (!adapted->payload.empty()) {
        EXPECT_EQ(adapted->payload.data(), frame.payload.data()) << "the cut shares the bytes";
      }
    }
    const auto kestrum = extension_adapted_for(frame, LinkDialect::Kestrum);
    ASSERT_TRUE(kestrum.has_value());
    EXPECT_EQ(kestrum->payload, c.payload);
  }
}

TEST(AdaptLinkFrame, OtherTypesPassUnchanged) {
  const std::string nine = "a b c d e f g h i";
  for (const MessageType type :
       {MessageType::LinkUserState, MessageType::LinkRoutedFrame, MessageType::LinkServerQuit}) {
    const LinkFrame frame{wire(type), SharedBytes::copy_of(nine)};
    const auto adapted = extension_adapted_for(frame, LinkDialect::RozuzUdo23);
    ASSERT_TRUE(adapted.has_value());
    EXPECT_EQ(adapted->message_type, wire(type));
    EXPECT_EQ(adapted->payload.data(), frame.payload.data());
    EXPECT_EQ(adapted->payload.size(), nine.size());
  }
}

// The adaptation per origin and target, each case one frame; "skip" when withheld.
TEST(AdaptLinkFrame, ExtensionCutsClampsAndWithheldFrames) {
  using Dialect = LinkDialect;
  // An 8013 of 30 tokens: the marker at token 18, numbers out of the old ranges.
  const std::string head = "nick 1 2 5 4 5 70000 -3 40000 -40000 7 8 9 99999 14 15 16";
  const std::string record30 = head + " 17 kestrum-ext1 1 - - 1 - 0 c 0 0 0 x y";
  const std::string clamped17 = "nick 1 2 5 4 5 65535 0 32767 -32768 7 8 9 65535 14 15 16";
  struct Case {
    const char* name;
    Dialect origin;
    Dialect target;
    std::uint16_t type;
    std::string payload;
    std::optional<std::string> sent; // none: skipped
    bool extended_state = false;
  };
  const std::vector<Case> cases = {
      {"record to RozuzUdo24: cut before 17, then clamped", Dialect::Kestrum, Dialect::RozuzUdo24, 8013,
       record30, clamped17},
      {"record to Vantrel, console level", Dialect::Kestrum, Dialect::Vantrel, 8013, record30,
       head + " 17 1 0 0 \"\" 0"},
      {"record to Kestrum", Dialect::Kestrum, Dialect::Kestrum, 8013, record30, record30},
      {"record of 17 tokens to RozuzUdo23: clamped only", Dialect::Kestrum, Dialect::RozuzUdo23, 8012, head,
       clamped17},
      {"record of exactly 18 tokens to Vantrel, other level", Dialect::Kestrum, Dialect::Vantrel, 8012,
       "n 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "n 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 0 0 0 0 0"},
      {"record of 18 tokens ending in an unterminated quote to Vantrel: the old tail would join it",
       Dialect::Kestrum, Dialect::Vantrel, 8013, "n 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 \"open", std::nullopt},
      {"record from a RozuzUdo origin passes", Dialect::RozuzUdo24, Dialect::RozuzUdo23, 8013, record30, record30},
      {"Vantrel origin: no cut, but clamped", Dialect::Vantrel, Dialect::RozuzUdo24, 8012,
       "n 1 2 3 4 5 70000", "n 1 2 3 4 5 65535"},
      {"Vantrel origin to Vantrel", Dialect::Vantrel, Dialect::Vantrel, 8012, "n 1 2 3 4 5 70000",
       "n 1 2 3 4 5 70000"},
      {"8017 with marker to RozuzUdo24", Dialect::Kestrum, Dialect::RozuzUdo24, 8017,
       "n 1 2 3 4 5 6 7 8 kestrum-ext1 x", "n 1 2 3 4 5 6 7 8"},
      {"8017 of 11 tokens to Vantrel", Dialect::Kestrum, Dialect::Vantrel, 8017, "n 1 2 3 4 5 6 7 8 9 10",
       "n 1 2 3 4 5 6 7 8 9 0 0 0 0 0"},
      {"8017 of 11 tokens to RozuzUdo23, clamped", Dialect::Kestrum, Dialect::RozuzUdo23, 8017,
       "n 70000 2 3 4 5 6 7 8 9 10", "n 65535 2 3 4 5 6 7 8"},
      {"8017 to Kestrum", Dialect::Kestrum, Dialect::Kestrum, 8017, "n 1 2 3 4 5 6 7 8 9 10",
       "n 1 2 3 4 5 6 7 8 9 10"},
      {"8008 with marker to Vantrel", Dialect::Kestrum, Dialect::Vantrel, 8008,
       "#c 1 2 3 4 5 kestrum-ext1 x", "#c 1 2 3 4 5"},
      {"an operator pair marked as a sync's to RozuzUdo24", Dialect::Kestrum, Dialect::RozuzUdo24, 8010,
       "#c carol 7 1 0 kestrum-ext1 1", "#c carol 7 1 0"},
      {"a voice pair marked as a sync's to Vantrel", Dialect::Kestrum, Dialect::Vantrel, 8009,
       "#c dave 7 1 0 kestrum-ext1 1", "#c dave 7 1 0"},
      {"a marked voice pair to Kestrum", Dialect::Kestrum, Dialect::Kestrum, 8009,
       "#c dave 7 1 0 kestrum-ext1 1", "#c dave 7 1 0 kestrum-ext1 1"},
      {"a live voice pair to RozuzUdo23", Dialect::Kestrum, Dialect::RozuzUdo23, 8009, "#c dave 7 1 0",
       "#c dave 7 1 0"},
      {"8020 with marker, no extended state", Dialect::Kestrum, Dialect::Kestrum, 8020,
       "a 1 2 3 4 5 6 7 kestrum-ext1 1 2", std::nullopt},
      {"8020 with marker to Kestrum with extended state", Dialect::Kestrum, Dialect::Kestrum, 8020,
       "a 1 2 3 4 5 6 7 kestrum-ext1 1 2", "a 1 2 3 4 5 6 7 kestrum-ext1 1 2", true},
      {"8020 with marker to Vantrel even with extended state", Dialect::Kestrum, Dialect::Vantrel, 8020,
       "a 1 2 3 4 5 6 7 kestrum-ext1 1 2", std::nullopt, true},
      {"ban of an address range to RozuzUdo24", Dialect::Kestrum, Dialect::RozuzUdo24, 612,
       "op *!2001:db8::/32 reason", std::nullopt},
      {"ban of an address range to Kestrum", Dialect::Kestrum, Dialect::Kestrum, 612,
       "op *!2001:db8::/32 reason", "op *!2001:db8::/32 reason"},
      {"ban of a user to RozuzUdo24", Dialect::Kestrum, Dialect::RozuzUdo24, 612, "op someone reason",
       "op someone reason"},
      {"8022 names the target first", Dialect::RozuzUdo24, Dialect::Vantrel, 8022, "2001:db8::1 x",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkFrame frame{c.type, SharedBytes::copy_of(c.payload)};
    const FrameAdaptation adapted = adapt_link_frame(c.origin, c.target, frame, c.extended_state);
    if (!c.sent) {
      EXPECT_EQ(adapted.kind, FrameAdaptationKind::Skip);
      continue;
    }
    if (*c.sent == c.payload) {
      EXPECT_EQ(adapted.kind, FrameAdaptationKind::Unchanged);
      continue;
    }
    ASSERT_EQ(adapted.kind, FrameAdaptationKind::Replaced);
    EXPECT_EQ(adapted.frame.message_type, c.type);
    EXPECT_EQ(std::string(adapted.frame.payload.view()), *c.sent);
  }
}

TEST(AdaptLinkFrame, CutBeforeToken) {
  const std::string payload = "a \"b c\" d";
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  const std::span<const protocol::TokenRange> spans(tokens.begin(), tokens.end());
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(cut_payload_before_token(payload, spans, 3), payload);
  EXPECT_EQ(cut_payload_before_token(payload, spans, 2), "a \"b c\"");
  EXPECT_EQ(cut_payload_before_token(payload, spans, 1), "a"); // before the opening quote
  EXPECT_EQ(cut_payload_before_token(payload, spans, 0), std::nullopt);
  EXPECT_EQ(cut_payload_before_token(payload, spans, 4), std::nullopt);
}

TEST(ParseExtensionEntries, AllOrNothing) {
  using V = std::vector<std::string>;
  const auto parsed = parse_extension_entries(V{"-", "+80", "client", "7", "10.0.0.1", "65535", "c", "18446744073709551615"}, 2);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_FALSE((*parsed)[0].address.has_value());
  EXPECT_EQ((*parsed)[0].port, 80);
  EXPECT_EQ((*parsed)[1].id, 18446744073709551615u);
  for (const V& bad : {V{"-", "1", "c", "1", "-", "70000", "c", "1"},
                       V{"-", "+", "c", "1", "-", "1", "c", "1"},
                       V{"-", "-1", "c", "1", "-", "1", "c", "1"},
                       V{"-", "1", "c", "18446744073709551616", "-", "1", "c", "1"},
                       V{"nowhere", "1", "c", "1", "-", "1", "c", "1"},
                       V{"-", "1", "c", "1"}}) {
    EXPECT_EQ(parse_extension_entries(bad, 2), std::nullopt) << bad[1] << " " << bad[5];
  }
}

// The fields of a user record: 18 plain ones, then `extension`.
std::vector<std::string> record_with(std::vector<std::string> extension) {
  std::vector<std::string> fields(18, "0");
  fields.insert(fields.end(), extension.begin(), extension.end());
  return fields;
}

TEST(UserExtensionFields, WriteAndReadBack) {
  UserExtensionFields fields;
  fields.kind = 3;
  fields.ipv6_address = parse_ip_address("2001:DB8::1");
  fields.balance_time = 0;
  fields.terminals = {
      {parse_ip_address("::ffff:10.0.0.1"), 6699, "client one", 1},
      {std::nullopt, 0, "c", 18446744073709551615U},
      {parse_ip_address("fe80::2"), 65535, "x", 2},
  };
  fields.arrival_time = 42;
  fields.flag = true;
  fields.figures = ExtensionFigures{{1, 2, 3, 4}, std::array<std::uint64_t, 4>{5, 6, 7, 8}};
  const std::vector<std::string> texts = encode_user_extension_fields(fields);
  EXPECT_EQ(texts, (std::vector<std::string>{"4", "2001:db8::1", "0", "3", "10.0.0.1", "6699",
                                             "client one", "1", "-", "0", "c",
                                             "18446744073709551615", "fe80::2", "65535", "x", "2",
                                             "42", "1", "1", "2", "3", "4", "5", "6", "7", "8"}));
  std::vector<std::string> record = record_with({"kestrum-ext1"});
  record.insert(record.end(), texts.begin(), texts.end());
  const auto read = read_user_extension(record);
  ASSERT_TRUE(read.has_value());
  UserExtensionFields expected = fields;
  expected.terminals[0].address = parse_ip_address("10.0.0.1"); // written dotted
  EXPECT_EQ(*read, expected);
}

TEST(UserExtensionFields, DefaultsForWhatDoesNotRead) {
  UserExtensionFields defaults;
  struct Case {
    const char* name;
    std::vector<std::string> extension;
    std::optional<UserExtensionFields> read;
  };
  UserExtensionFields kind_only;
  kind_only.kind = 0;
  UserExtensionFields no_terminals = kind_only;
  no_terminals.arrival_time = 9;
  UserExtensionFields bad_count = kind_only;
  const std::vector<Case> cases = {
      {"no marker", {"kestrum-ext2", "1"}, std::nullopt},
      {"the marker alone", {"kestrum-ext1"}, defaults},
      {"kind 5 is unknown, an IPv4 address no IPv6 one, a time too late",
       {"kestrum-ext1", "5", "10.0.0.1", "253402300800000"}, defaults},
      {"a terminal with port 70000 drops every terminal",
       {"kestrum-ext1", "1", "-", "-", "2", "-", "1", "a", "1", "-", "70000", "b", "2", "9", "0"},
       no_terminals},
      {"fewer fields than the terminals need", {"kestrum-ext1", "1", "-", "-", "2", "-", "1", "a"},
       kind_only},
      {"a count that does not read", {"kestrum-ext1", "1", "-", "-", "x", "9", "1"}, bad_count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_user_extension(record_with(c.extension)), c.read);
  }
  EXPECT_EQ(read_user_extension(std::vector<std::string>(18, "0")), std::nullopt);
  EXPECT_EQ(parse_extension_entries(std::vector<std::string>{"-", "+1", "a", "+2"}, 1),
            (std::vector<ExtensionTerminal>{{std::nullopt, 1, "a", 2}}));
  EXPECT_EQ(parse_extension_entries(std::vector<std::string>{"-", "-1", "a", "2"}, 1), std::nullopt);
  EXPECT_EQ(parse_extension_entries(std::vector<std::string>{}, 18446744073709551615U), std::nullopt);
}

TEST(UserExtensionFields, RegisteredSummaryExtension) {
  std::vector<std::string> summary = {"a", "p", "1", "0", "0", "0", "0", "0", "kestrum-ext1", "-7",
                                      "1700000000000"};
  EXPECT_EQ(read_8020_extension_numbers(summary), (RegisteredActivity{-7, 1700000000000}));
  EXPECT_EQ(read_8020_email_field(summary).kind, Registered8020Email::Kind::TooShort);
  summary.push_back("-");
  EXPECT_EQ(read_8020_email_field(summary).kind, Registered8020Email::Kind::Absent);
  summary.back() = " a@example.com ";
  EXPECT_EQ(read_8020_email_field(summary),
            (Registered8020Email{Registered8020Email::Kind::Address, "a@example.com"}));
  summary[8] = "kestrum-ext";
  EXPECT_EQ(read_8020_extension_numbers(summary), std::nullopt);
  EXPECT_EQ(read_8020_email_field(summary).kind, Registered8020Email::Kind::NoExtension);
  EXPECT_EQ(extension_pair_texts(std::nullopt), (std::pair<std::string, std::string>{"-", "-"}));
  EXPECT_EQ(extension_pair_texts(RegisteredActivity{-1, 5}),
            (std::pair<std::string, std::string>{"-1", "5"}));
}

TEST(UserExtensionFields, BalanceTimesRunFrom1970ToTheEndOf9999) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"0", 0},
      {"253402300799999", 253402300799999},
      {"253402300800000", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, millis] : cases) {
    EXPECT_EQ(parse_extension_time(text), millis) << "[" << text << "]";
  }
}

} // namespace
} // namespace kestrum
