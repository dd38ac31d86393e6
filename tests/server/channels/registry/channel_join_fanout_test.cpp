#include "channels/registry/channel_join_fanout.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/channel_test_support.hpp"

namespace kestrum {
namespace {

// One target as (member index, then each frame as "type payload").
struct Target {
  std::size_t member;
  std::vector<std::string> frames;

  friend bool operator==(const Target&, const Target&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Target& t) {
    os << t.member << ":";
    for (const auto& f : t.frames) {
      os << " «" << f << "»";
    }
    return os;
  }
};

std::string describe(const protocol::SharedBytes& frame) {
  const std::string_view wire = frame.view();
  const unsigned type = static_cast<unsigned char>(wire[2]) |
                        static_cast<unsigned>(static_cast<unsigned char>(wire[3])) << 8;
  return std::to_string(type) + " " + std::string(wire.substr(4));
}

std::expected<std::vector<Target>, ChannelError>
described(const std::expected<std::vector<FanoutTarget>, ChannelError>& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  std::vector<Target> out;
  for (const auto& target : *result) {
    Target t{target.member, {}};
    for (const auto& frame : target.frames) {
      t.frames.push_back(describe(frame));
    }
    out.push_back(std::move(t));
  }
  return out;
}

using Result = std::expected<std::vector<Target>, ChannelError>;

// What each member is told of a join or part on a linked server, as the registry asks
// member by member.
std::vector<Target> linked_targets(const Channel& channel, const MembershipNotice& notice,
                                   bool joining, std::span<const ChannelNoticeMember> members) {
  std::vector<Target> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto frames = notify_linked_membership_member(channel, notice, joining, members[i]);
    EXPECT_TRUE(frames.has_value()) << "member " << i;
    if (frames && *frames) {
      Target t{i, {}};
      for (const auto& frame : **frames) {
        t.frames.push_back(describe(frame));
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

// #chat, in which the User carol holds operator rights through the operator list.
const Channel kChannel = testing::channel_with_operators("#chat", {"carol"});

const ChannelNoticeMember kMembers[] = {
    {"leech", 0, true},  // 0
    {"user", 1, true},   // 1
    {"Carol", 1, true},  // 2: operator by the list
    {"mod", 2, true},    // 3
    {"admin", 3, false}, // 4: a CP932 session
};

MembershipNotice notice_for(std::string_view newcomer, bool cloaked, bool announce) {
  return MembershipNotice{
      .channel_name = "#chat",
      .newcomer = {.shown_name = newcomer, .shared_files = 12, .cloaked = cloaked, .link_speed = 3},
      .announce_operator = announce,
      .server_alias = "hub",
      .notice_language = ProtocolLanguage::English,
      .max_payload = 1024,
  };
}

const std::string kJoinLine = "406 #chat bob 12 3";
const std::string kOperatorNotice = "403 #chat Server hub set bob as operator on channel #chat.";

TEST(ChannelJoinFanout, CloakedNewcomerIsShownByMemberLevelAndRights) {
  // Hidden from Leeches and Users; a User with operator rights gets the operator notice
  // alone; Moderators and above see the join line and, having rights, the notice.
  EXPECT_EQ(described(collect_local_join_targets(&kChannel, notice_for("bob", true, true), false,
                                                 kMembers)),
            (Result{{{2, {kOperatorNotice}},
                     {3, {kJoinLine, kOperatorNotice}},
                     {4, {kJoinLine, kOperatorNotice}}}}));
  // Without the announcement, a cloaked join reaches Moderators and above only.
  EXPECT_EQ(described(collect_local_join_targets(&kChannel, notice_for("bob", true, false), false,
                                                 kMembers)),
            (Result{{{3, {kJoinLine}}, {4, {kJoinLine}}}}));
}

TEST(ChannelJoinFanout, PlainJoinAndAnnouncement) {
  EXPECT_EQ(described(collect_local_join_targets(&kChannel, notice_for("bob", false, false), false,
                                                 kMembers)),
            (Result{{{0, {kJoinLine}},
                     {1, {kJoinLine}},
                     {2, {kJoinLine}},
                     {3, {kJoinLine}},
                     {4, {kJoinLine}}}}));
  EXPECT_EQ(described(collect_local_join_targets(&kChannel, notice_for("bob", false, true), false,
                                                 kMembers)),
            (Result{{{0, {kJoinLine}},
                     {1, {kJoinLine}},
                     {2, {kJoinLine, kOperatorNotice}},
                     {3, {kJoinLine, kOperatorNotice}},
                     {4, {kJoinLine, kOperatorNotice}}}}));
  // A channel gone from the registry gives nobody operator rights, so no notice.
  EXPECT_EQ(described(collect_local_join_targets(nullptr, notice_for("bob", true, true), false,
                                                 kMembers)),
            (Result{{{3, {kJoinLine}}, {4, {kJoinLine}}}}));
}

TEST(ChannelJoinFanout, SecondTerminalOfAMemberTellsNobody) {
  EXPECT_EQ(described(collect_local_join_targets(&kChannel, notice_for("bob", false, true), true,
                                                 kMembers)),
            Result{});
}

TEST(ChannelJoinFanout, LinkedJoinAndPart) {
  const auto notice = notice_for("bob", false, false);
  EXPECT_EQ(linked_targets(kChannel, notice, true, kMembers),
            (std::vector<Target>{{0, {kJoinLine}},
                                 {1, {kJoinLine}},
                                 {2, {kJoinLine}},
                                 {3, {kJoinLine}},
                                 {4, {kJoinLine}}}));
  const std::string part_line = "407 #chat bob 12 3";
  const auto cloaked = notice_for("bob", true, true);
  EXPECT_EQ(linked_targets(kChannel, cloaked, false, kMembers),
            (std::vector<Target>{{2, {kOperatorNotice}},
                                 {3, {part_line, kOperatorNotice}},
                                 {4, {part_line, kOperatorNotice}}}));
}

TEST(ChannelJoinFanout, NamesAreWrittenInEachMembersEncoding) {
  // A Japanese newcomer name: CP932 bytes for the CP932 member, UTF-8 for the other.
  const std::string name = "\xE3\x83\x9C\xE3\x83\x96";
  const ChannelNoticeMember members[] = {{"sjis", 1, false}, {"utf", 1, true}};
  EXPECT_EQ(
      described(
          collect_local_join_targets(&kChannel, notice_for(name, false, false), false, members)),
      (Result{{{0, {"406 #chat \x83\x7B\x83\x75 12 3"}}, {1, {"406 #chat " + name + " 12 3"}}}}));
}

TEST(ChannelJoinFanout, OneMembersEncodingFailureFailsTheWholeFanout) {
  // An emoji cannot be written in CP932: the CP932 admin (member 4) cannot be told, so
  // the join reports Encoding and no target list at all, though members 0 to 3 could.
  const std::string name = "bob\xF0\x9F\x98\x80";
  EXPECT_EQ(collect_local_join_targets(&kChannel, notice_for(name, false, false), false, kMembers),
            std::unexpected(ChannelError::Encoding));
  EXPECT_EQ(
      notify_linked_membership_member(kChannel, notice_for(name, false, true), false, kMembers[4]),
      std::unexpected(ChannelError::Encoding));
  // The per-member step: the UTF-8 members are fine, the CP932 one fails.
  const auto notice = notice_for(name, false, false);
  EXPECT_TRUE(notify_local_join_member(&kChannel, notice, false, kMembers[0]).has_value());
  EXPECT_EQ(notify_local_join_member(&kChannel, notice, false, kMembers[4]),
            std::unexpected(ChannelError::Encoding));
  // A member who would get nothing anyway (a User, the newcomer cloaked) cannot fail it.
  const ChannelNoticeMember cp932_user{"user", 1, false};
  const auto skipped =
      notify_local_join_member(&kChannel, notice_for(name, true, true), false, cp932_user);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  // A frame over the payload limit fails the same way.
  auto tight = notice_for("bob", false, false);
  tight.max_payload = 10;
  EXPECT_EQ(collect_local_join_targets(&kChannel, tight, false, kMembers),
            std::unexpected(ChannelError::Encoding));
}

} // namespace
} // namespace kestrum
