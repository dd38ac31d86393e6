#include "links/link_record_extension.hpp"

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

} // namespace
} // namespace kestrum
