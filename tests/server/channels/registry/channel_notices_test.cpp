#include "channels/registry/channel_notices.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/channel_test_support.hpp"

namespace kestrum {
namespace {

constexpr auto en = ProtocolLanguage::English;

// A delivery as (member index, message type, payload).
struct Sent {
  std::size_t member;
  std::uint16_t type;
  std::string payload;

  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << s.member << ":" << s.type << " «" << s.payload << "»";
  }
};

std::vector<Sent> sent(const std::vector<ChannelNoticeDelivery>& deliveries) {
  std::vector<Sent> out;
  for (const auto& d : deliveries) {
    const std::string_view wire = d.frame.view();
    const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(wire[2]) |
                                                 static_cast<unsigned char>(wire[3]) << 8);
    out.push_back(Sent{d.member, type, std::string(wire.substr(4))});
  }
  return out;
}

// #chat, with carol (a User) on the operator list.
const Channel kChat = testing::channel_with_operators("#chat", {"Carol"});

const ChannelNoticeMember kChatMembers[] = {
    {"leech", 0, false}, // 0
    {"user", 1, true},   // 1
    {"carol", 1, false}, // 2: operator by the list
    {"mod", 2, true},    // 3: operator by level
};

TEST(ChannelNotices, VoiceChangeGoesToOperatorsOnly) {
  const ChannelNoticeContext context{kChat, en, 1024};
  const struct {
    VoiceChange change;
    std::string text;
  } cases[] = {
      {VoiceChange::GivenByOperator, "mod gave user permission to speak on this channel."},
      {VoiceChange::GivenByServer, "mod gave user permission to speak on this channel."},
      {VoiceChange::Taken, "mod unvoiced user in this channel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string payload = "#chat Server " + c.text;
    EXPECT_EQ(sent(build_voice_change_notices(context, kChatMembers, c.change, "mod", "user")),
              (std::vector<Sent>{{2, 403, payload}, {3, 403, payload}}));
  }
}

TEST(ChannelNotices, SkipsMembersTheNoticeCannotReach) {
  // The channel name has no CP932 form: CP932 members are skipped, the rest still served.
  const Channel channel = testing::channel_with_operators("#\xF0\x9F\x98\x80", {});
  const ChannelNoticeMember members[] = {{"a", 2, false}, {"b", 2, true}, {"c", 3, false}};
  const auto voice = sent(build_voice_change_notices({channel, en, 1024}, members,
                                                     VoiceChange::Taken, "x", "y"));
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0].member, 1u);
  // A frame over the payload limit reaches nobody, and nothing fails.
  EXPECT_TRUE(
      build_voice_change_notices({kChat, en, 20}, kChatMembers, VoiceChange::Taken, "x", "y")
          .empty());
}

} // namespace
} // namespace kestrum
