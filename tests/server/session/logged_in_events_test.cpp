// Which session event each logged-in client frame becomes, and what it carries.

#include "session/logged_in_events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "server/support/logged_in_session_fixture.hpp"

namespace kestrum {
namespace {

using protocol::Frame;
using EventKind = SessionEventKind;
using testing::frame_of;

TEST(LoggedInEvents, EachTypeBecomesItsKindWithItsContent) {
  // What the event carries: nothing, or the client's frame (type and payload).
  enum class Carries : std::uint8_t { Nothing, Frame };
  struct Case {
    std::uint16_t type;
    std::string payload;
    EventKind kind;
    Carries carries;
  };
  const Case cases[] = {
      {603, "bob", EventKind::Whois, Carries::Frame},
      {603, "", EventKind::WhoisInvalidArguments, Carries::Nothing},
      {10121, "bob 1", EventKind::WhoWas, Carries::Frame},
      {10121, "", EventKind::WhoisInvalidArguments, Carries::Nothing},
      {640, "bob", EventKind::DirectBrowse, Carries::Frame},
      {641, "bob", EventKind::DirectBrowse, Carries::Frame},
      {640, "", EventKind::DirectBrowseInvalidArguments, Carries::Nothing},
      {619, "bob \"a file\" 3", EventKind::QueueLimit, Carries::Frame},
      {619, "bob", EventKind::QueueLimitInvalidArguments, Carries::Frame},
      {203, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {500, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {608, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {609, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {203, "bob", EventKind::P2pDeliveryInvalidArguments, Carries::Frame},
      {218, "", EventKind::TransferStatus, Carries::Frame},
      {219, "", EventKind::TransferStatus, Carries::Frame},
      {220, "", EventKind::TransferStatus, Carries::Frame},
      {221, "", EventKind::TransferStatus, Carries::Frame},
      {8112, "x", EventKind::TransferStatus, Carries::Frame},
      {8113, "x", EventKind::TransferStatus, Carries::Frame},
      {400, "#music", EventKind::ChannelJoin, Carries::Frame},
      {401, "#music", EventKind::ChannelPart, Carries::Frame},
      {10500, "help", EventKind::MsgServCommand, Carries::Frame},
      {10504, "", EventKind::MsgServCommand, Carries::Frame},
  };
  for (const Case& c : cases) {
    const Frame frame = frame_of(c.type, c.payload);
    const std::optional<SessionEvent> event = logged_in_event_of(frame, true);
    ASSERT_TRUE(event.has_value()) << c.type << " '" << c.payload << "'";
    EXPECT_EQ(event->kind(), c.kind) << c.type << " '" << c.payload << "'";
    if (c.carries == Carries::Nothing) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(event->content)) << c.type;
      continue;
    }
    const auto* carried = std::get_if<FrameEventContent>(&event->content);
    ASSERT_NE(carried, nullptr) << c.type;
    EXPECT_EQ(carried->frame.message_type, c.type);
    EXPECT_EQ(carried->frame.payload.view(), c.payload) << c.type;
    // The common fields are the exchange's to fill.
    EXPECT_FALSE(event->session.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(event->reply));
  }
}

TEST(LoggedInEvents, TypesHandledElsewhereGetNoEvent) {
  for (const std::uint16_t type : {2, 4, 7, 11, 100, 200, 205, 215, 617, 621, 642, 752, 827, 830, 831, 10123, 10203, 9230}) {
    EXPECT_FALSE(logged_in_event_of(frame_of(type, "x y"), true).has_value()) << type;
  }
}

TEST(LoggedInEvents, MsgServTextIsReadInTheSessionEncoding) {
  // "\x83\x65\x83\x58\x83\x67" is "テスト" in CP932; read as UTF-8 it is not valid.
  const std::string cp932("\x83\x65\x83\x58\x83\x67", 6);
  struct Case {
    bool utf8;
    std::string expected;
  };
  const Case cases[] = {
      {false, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"},
      {true, "\xef\xbf\xbd" "e\xef\xbf\xbdX\xef\xbf\xbdg"},
  };
  for (const Case& c : cases) {
    const auto event = logged_in_event_of(frame_of(10501, cp932), c.utf8);
    ASSERT_TRUE(event.has_value());
    const auto* carried = std::get_if<FrameEventContent>(&event->content);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->frame.message_type, 10501);
    EXPECT_EQ(carried->frame.payload.view(), c.expected) << c.utf8;
  }
}

} // namespace
} // namespace kestrum
