#include "channels/channel_notices.hpp"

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
      {VoiceChange::GivenByServer, "Server mod gave user permission to speak on this channel."},
      {VoiceChange::Taken, "mod unvoiced user in this channel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string payload = "#chat Server " + c.text;
    EXPECT_EQ(sent(build_voice_change_notices(context, kChatMembers, c.change, "mod", "user")),
              (std::vector<Sent>{{2, 403, payload}, {3, 403, payload}}));
  }
}

TEST(ChannelNotices, LevelChangeHidesTheActorFromLeechesAndUsers) {
  const ChannelNoticeContext context{kChat, en, 1024};
  const std::string named =
      "#chat Server admin changed minimum level on channel #chat to Moderator.";
  const std::string hidden =
      "#chat Server Operator changed minimum level on channel #chat to Moderator.";
  EXPECT_EQ(
      sent(build_level_change_notices(context, kChatMembers, "admin", true, "Moderator")),
      (std::vector<Sent>{{0, 403, hidden}, {1, 403, hidden}, {2, 403, hidden}, {3, 403, named}}));
  EXPECT_EQ(
      sent(build_level_change_notices(context, kChatMembers, "admin", false, "Moderator")),
      (std::vector<Sent>{{0, 403, named}, {1, 403, named}, {2, 403, named}, {3, 403, named}}));
}

TEST(ChannelNotices, TopicChangeIsWrittenPerMemberEncoding) {
  // A Japanese channel name and a topic with a character CP932 cannot hold.
  const Channel channel = testing::channel_with_operators("#\xE9\x9B\x91\xE8\xAB\x87", {});
  const ChannelNoticeContext context{channel, en, 1024};
  const ChannelNoticeMember members[] = {{"sjis", 1, false}, {"utf", 1, true}};
  const std::string topic = "hi \xF0\x9F\x98\x80";
  EXPECT_EQ(
      sent(build_topic_change_notices(context, members, "bob", "User", topic)),
      (std::vector<Sent>{
          {0, 403,
           "#\x8E\x47\x92\x6B Server User bob changed topic in channel #\x8E\x47\x92\x6B to hi ?"},
          {1, 403,
           "#\xE9\x9B\x91\xE8\xAB\x87 Server User bob changed topic in channel "
           "#\xE9\x9B\x91\xE8\xAB\x87 to hi \xF0\x9F\x98\x80"}}));
}

TEST(ChannelNotices, SkipsMembersTheNoticeCannotReach) {
  // The channel name has no CP932 form: CP932 members are skipped, the rest still served.
  const Channel channel = testing::channel_with_operators("#\xF0\x9F\x98\x80", {});
  const ChannelNoticeMember members[] = {{"a", 1, false}, {"b", 1, true}, {"c", 2, false}};
  const auto topic =
      sent(build_topic_change_notices({channel, en, 1024}, members, "x", "User", "t"));
  ASSERT_EQ(topic.size(), 1u);
  EXPECT_EQ(topic[0].member, 1u);
  // A frame over the payload limit reaches nobody, and nothing fails.
  EXPECT_TRUE(build_topic_change_notices({kChat, en, 20}, kChatMembers, "x", "User", "t").empty());
  EXPECT_TRUE(build_level_change_notices({kChat, en, 20}, kChatMembers, "x", true, "User").empty());
}

} // namespace
} // namespace kestrum
