#include "links/frames/link_record_extension.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/message_type.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;
using protocol::SharedBytes;
using protocol::wire;

LinkFrame publication(std::string_view payload) {
  return LinkFrame{wire(MessageType::LinkServerPublication), SharedBytes::copy_of(payload)};
}

TEST(AdaptServerPublication, CutsTheNinthFieldForOtherDialects) {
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
      const auto adapted = adapt_server_publication(frame, dialect);
      ASSERT_TRUE(adapted.has_value());
      EXPECT_EQ(adapted->message_type, wire(MessageType::LinkServerPublication));
      EXPECT_EQ(adapted->payload, *c.narrow);
      if (!adapted->payload.empty()) {
        EXPECT_EQ(adapted->payload.data(), frame.payload.data()) << "the cut shares the bytes";
      }
    }
    const auto kestrum = adapt_server_publication(frame, LinkDialect::Kestrum);
    ASSERT_TRUE(kestrum.has_value());
    EXPECT_EQ(kestrum->payload, c.payload);
  }
}

TEST(AdaptServerPublication, OtherTypesPassUnchanged) {
  const std::string nine = "a b c d e f g h i";
  for (const MessageType type :
       {MessageType::LinkUserState, MessageType::LinkRoutedFrame, MessageType::LinkMessage8004}) {
    const LinkFrame frame{wire(type), SharedBytes::copy_of(nine)};
    const auto adapted = adapt_server_publication(frame, LinkDialect::RozuzUdo23);
    ASSERT_TRUE(adapted.has_value());
    EXPECT_EQ(adapted->message_type, wire(type));
    EXPECT_EQ(adapted->payload.data(), frame.payload.data());
    EXPECT_EQ(adapted->payload.size(), nine.size());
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

} // namespace
} // namespace kestrum
