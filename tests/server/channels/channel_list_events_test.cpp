/*
 * The tests ask for the channel list, the full list and the member list as session events and
 * compare the decoded reply frames. Stored channels come from a fake list's job, while members and
 * their counts live in the bench's registry, so a test that joins someone must first apply the
 * stored definitions there. ask() turns a request into an event, picks the handler by kind and
 * returns its frames. A scripted neighbour supplies the list-all switch and the live file counts.
 * The same requests are tried plain and with a route note, which turns list frames into notices.
 */
#include "channels/channel_list_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "channels/records/channel_definition.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/channels/fake_channel_registry.hpp"
#include "server/channels/live_channel_event_bench.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using testing::FakeChannelList;

// Stands in for what the list handlers ask of the rest of the server. Tests set the answers in its
// public fields before a request and read `counted` afterwards to see which sessions were asked
// about.
class ScriptedListNeighbours final : public ChannelListNeighbours {
public:
  bool list_all = false;
  std::optional<std::vector<std::uint64_t>> file_counts; // none: no answer
  // One entry per call, in call order. It is mutable because the overridden method that records
  // into it is const.
  mutable std::vector<std::vector<SessionHandle>> counted;
  // The coroutine never suspends, so the answer is ready as soon as it is awaited.
  boost::asio::awaitable<bool> list_all_for_users(const SessionRuntime&) const override {
    co_return list_all;
  }
  boost::asio::awaitable<std::optional<std::vector<std::uint64_t>>>
  member_file_counts(const SessionRuntime&, std::vector<SessionHandle> sessions) const override {
    // Recorded before answering, so a call that gets no counts still leaves its trace.
    counted.push_back(std::move(sessions));
    co_return file_counts;
  }
};

// The topic is derived from the name, which lets an expected line be written from the name alone:
// "#open" gives "topic of #open". The member limit is 100 throughout.
ChannelDefinition listed_definition(std::string_view name, bool is_private, UserLevel level) {
  auto definition = ChannelDefinition::from_parts(name, "topic of " + std::string(name), is_private,
                                                  level, 100);
  EXPECT_TRUE(definition.has_value());
  return std::move(*definition);
}

// The stored channels come through the fake channel list's part job.
class ListBench : public testing::LiveChannelEventBench {
public:
  // The default initializer of `list` has run before this body, so the runtime shares the very
  // object that tests later change through `list`. The three channels differ in one trait each:
  // "#open" is public at User level, "#private" is private, "#staff" needs a Moderator.
  ListBench() {
    runtime.channel_list = list;
    list->part_job = ChannelJobData{
        .policy = {},
        .registered = std::make_shared<const RegisteredChannelSnapshot>(RegisteredChannelSnapshot{
            {listed_definition("#open", false, UserLevel::User),
             listed_definition("#private", true, UserLevel::User),
             listed_definition("#staff", false, UserLevel::Moderator)},
            1})};
  }

  // `member` (its channel index active) has joined `channel` sharing `shared_files`.
  void joined(const SessionHandle& member, const std::string& channel, std::uint64_t shared_files) {
    ChannelMember entry =
        channel_member_of(*sessions.reg().snapshot_by_session(member), shared_files);
    // ASSERT only leaves this helper, not the calling test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. Policy checks are off and the job data is empty, so the join rests
    // on what the registry already holds.
    ASSERT_TRUE(
        channels
            ->join_channel(ChannelJoinRequest{.session = member,
                                              .member = std::move(entry),
                                              .channel = channel,
                                              .job = ChannelJobData{.policy = {}, .registered = {}},
                                              .policy_checks = false,
                                              .hash_prefix = false,
                                              .announce_operator = false,
                                              .server_alias = "hub"})
            .has_value());
  }

  // `note` carries the route the request came through and `utf8` the session's text encoding. The
  // completion is checked here, so a test fails even when a handler ends wrongly without a visible
  // difference in its frames.
  std::vector<DecodedFrame> ask(SessionEventKind kind, std::uint16_t type, std::string payload,
                                const SessionHandle& session,
                                std::optional<std::string> note = std::nullopt, bool utf8 = true) {
    const testing::EventReplyRun answer = testing::run_event_reply(
        io,
        testing::frame_event(kind, {.sender = session,
                                    .type = type,
                                    .payload = std::move(payload),
                                    .utf8 = utf8,
                                    .frame_note = note}),
        [&](SessionEvent event) -> boost::asio::awaitable<EventCompletion> {
          // The two kinds handled first take the scripted neighbour as an argument; the plain
          // channel list has no use for it and falls to the default.
          switch (kind) {
          case SessionEventKind::FullChannelList:
            return execute_full_channel_list_event(runtime, std::move(event), neighbours);
          case SessionEventKind::ChannelNamesList:
            return execute_channel_names_event(runtime, std::move(event), neighbours);
          default:
            return run_channel_list_event(runtime, nullptr, std::move(event));
          }
        });
    EXPECT_EQ(answer.completion, EventCompletion::Completed);
    EXPECT_TRUE(answer.frames.has_value());
    // An empty vector stands for missing frames too, but the EXPECT above has then already failed
    // the test.
    return answer.frames.value_or(std::vector<DecodedFrame>{});
  }

  std::shared_ptr<FakeChannelList> list =
      std::make_shared<FakeChannelList>(std::make_shared<std::vector<std::string>>());
  ScriptedListNeighbours neighbours;
};

TEST(ChannelListEventTest, TheChannelListShowsTheStoredChannelsALevelMaySee) {
  ListBench b;
  const SessionHandle user = b.requester("user", UserLevel::User);
  const SessionHandle mod = b.requester("mod", UserLevel::Moderator);
  // A User gets neither the private channel nor the Moderator one, leaving one 618 line and the
  // closing 617.
  EXPECT_EQ(b.ask(SessionEventKind::ChannelListRequest, 617, "", user),
            (std::vector<DecodedFrame>{{618, "#open 0 topic of #open"}, {617, ""}}));
  // Three channels and the closing frame make 4.
  EXPECT_EQ(b.ask(SessionEventKind::ChannelListRequest, 617, "", mod).size(), 4U);
  // A failed job answers nothing at all.
  b.list->part_job = std::unexpected(ChannelError::Storage);
  EXPECT_EQ(b.ask(SessionEventKind::ChannelListRequest, 617, "", user), std::vector<DecodedFrame>{});
}

TEST(ChannelListEventTest, TheFullListIsFilteredForLeechesAndUsersUnlessListAllIsOn) {
  ListBench b;
  const SessionHandle user = b.requester("user", UserLevel::User);
  const SessionHandle mod = b.requester("mod", UserLevel::Moderator);
  // The numbers after the name are the member count, the private flag, the lowest level and the
  // member limit: 0, 0, 1 and 100 for "#open".
  const std::vector<DecodedFrame> filtered = {{828, "#open 0 0 1 100 \"topic of #open\""}, {827, ""}};
  EXPECT_EQ(b.ask(SessionEventKind::FullChannelList, 827, "", user), filtered);
  EXPECT_EQ(b.ask(SessionEventKind::FullChannelList, 827, "", mod).size(), 4U);
  // With the switch on, the same User gets the Moderator's 4 frames, and the flag 1 in "#private 0
  // 1 1 100" marks the private channel.
  b.neighbours.list_all = true;
  const std::vector<DecodedFrame> all = b.ask(SessionEventKind::FullChannelList, 827, "", user);
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[1], (DecodedFrame{828, "#private 0 1 1 100 \"topic of #private\""}));
}

// A member's line shows the live file count of its user, read when the list is asked
// for; without an answer the counts taken at the joins stay. An anonymous channel shows
// 0 files and asks for none.
TEST(ChannelListEventTest, TheMemberListShowsTheMembersLiveFileCounts) {
  ListBench b;
  // A copy, since the shared snapshot is const. "#anon" is added to this copy and applied to the
  // registry alone; the fake list does not learn of it, yet the member list finds it there.
  auto snapshot = *b.list->part_job->registered;
  auto anonymous = listed_definition("#anon", false, UserLevel::User);
  anonymous.is_anonymous = true;
  anonymous.anonymous_label = "Anon";
  snapshot.definitions.push_back(std::move(anonymous));
  ASSERT_TRUE(b.channels->apply_registered_channels(snapshot).has_value());
  const SessionHandle alice = b.requester("alice", UserLevel::User);
  const SessionHandle bob = b.requester("bob", UserLevel::User);
  for (const SessionHandle& member : {alice, bob}) {
    // The index has to be active before the member's first join, as joined() expects.
    ASSERT_TRUE(b.channels->activate_session_index(member));
    for (const char* channel : {"#open", "#anon"}) {
      // Both members join with 4 shared files, a value that differs from the live counts 12 and 0
      // below, so a line shows which source it came from.
      ASSERT_NO_FATAL_FAILURE(b.joined(member, channel, 4));
    }
  }
  // Keeps the payloads alone; the closing 830 frame shows up as the final empty string.
  const auto lines = [](const std::vector<DecodedFrame>& frames) {
    std::vector<std::string> payloads;
    for (const DecodedFrame& frame : frames) {
      payloads.push_back(frame.payload);
    }
    return payloads;
  };

  // The counts are matched to the sessions by position: alice comes first and gets 12, bob gets 0.
  // A live 0 is a real answer and replaces bob's 4 from the join.
  b.neighbours.file_counts = std::vector<std::uint64_t>{12, 0};
  EXPECT_EQ(lines(b.ask(SessionEventKind::ChannelNamesList, 830, "#open", alice)),
            (std::vector<std::string>{"#open alice 12 0", "#open bob 0 0", ""}));
  // One query covers the whole member list, with the sessions in the order the lines are shown.
  ASSERT_EQ(b.neighbours.counted.size(), 1U);
  EXPECT_EQ(b.neighbours.counted[0], (std::vector<SessionHandle>{alice, bob}));

  b.neighbours.file_counts.reset();
  EXPECT_EQ(lines(b.ask(SessionEventKind::ChannelNamesList, 830, "#open", alice)),
            (std::vector<std::string>{"#open alice 4 0", "#open bob 4 0", ""}));

  // Emptied so that the check at the end sees the "#anon" request alone.
  b.neighbours.counted.clear();
  const std::vector<std::string> masked = lines(b.ask(SessionEventKind::ChannelNamesList, 830, "#anon", alice));
  ASSERT_EQ(masked.size(), 3U);
  // Both members joined with 4 files, so a 0 here comes from the masking and not from the join.
  EXPECT_TRUE(masked[0].ends_with(" 0 0"));
  EXPECT_TRUE(b.neighbours.counted.empty());
}

// Asked through a channel or a service pseudo-user, both lists answer one notice per
// channel and a closing ".", from that channel's "Server" or from the pseudo-user.
TEST(ChannelListEventTest, ListsAskedThroughARouteAnswerInNotices) {
  using Kind = SessionEventKind;
  ListBench b;
  auto snapshot = *b.list->part_job->registered;
  snapshot.definitions.push_back(listed_definition("#caf\u00e9", false, UserLevel::User));
  // The pointed-to snapshot is const, so the fake gets a new one instead of an edited one.
  b.list->part_job->registered = std::make_shared<const RegisteredChannelSnapshot>(snapshot);
  const SessionHandle user = b.requester("user", UserLevel::User);
  const SessionHandle mod = b.requester("mod", UserLevel::Moderator);
  // The list supplies the channels and the registry the member counts, so both need the same
  // definitions. The join of mod then gives the "[1]" before "#staff".
  ASSERT_TRUE(b.channels->apply_registered_channels(snapshot).has_value());
  ASSERT_TRUE(b.channels->activate_session_index(mod));
  ASSERT_NO_FATAL_FAILURE(b.joined(mod, "#staff", 0));
  // Builds the notices as a route through "Lobby" words them: "." becomes a 403 with "Lobby Server
  // .".
  const auto in_lobby = [](std::vector<std::string> lines) {
    std::vector<DecodedFrame> frames;
    for (const std::string& line : lines) {
      frames.push_back({403, "Lobby Server " + line});
    }
    return frames;
  };
  struct Case {
    const char* what;
    Kind kind;
    std::uint16_t type;
    SessionHandle session;
    std::string note;
    bool utf8;
    std::vector<DecodedFrame> answer;
  };
  // The route name is matched without case: "chanserv" answers as "ChanServ", with 205 frames in
  // place of 403. The level filter works as in the unrouted lists, so a User's answer lacks
  // "#private" and "#staff".
  const std::vector<Case> cases = {
      {"617, User", Kind::ChannelListRequest, 617, user, "Lobby", true,
       in_lobby({"[0] #open", "[0] #caf\u00e9", "."})},
      {"617, Moderator, through ChanServ", Kind::ChannelListRequest, 617, mod, "chanserv", true,
       {{205, "ChanServ [0] #open"},
        {205, "ChanServ [0] #private"},
        {205, "ChanServ [1] #staff"},
        {205, "ChanServ [0] #caf\u00e9"},
        {205, "ChanServ ."}}},
      // A name the session's CP932 cannot hold leaves its line out, not the list.
      {"617, User, CP932", Kind::ChannelListRequest, 617, user, "Lobby", false,
       in_lobby({"[0] #open", "."})},
      {"827, User (filtered)", Kind::FullChannelList, 827, user, "Lobby", true,
       in_lobby({"[0] #open", "[0] #caf\u00e9", "."})},
      {"827, Moderator", Kind::FullChannelList, 827, mod, "Lobby", true,
       in_lobby({"[0] #open", "[0] #private", "[1] #staff", "[0] #caf\u00e9", "."})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(b.ask(c.kind, c.type, "", c.session, c.note, c.utf8), c.answer);
  }
  // A list that cannot be read counts as no channels: "." alone.
  b.list->part_job = std::unexpected(ChannelError::Storage);
  // Without a route the same failed job gives the channel list no frame at all.
  EXPECT_EQ(b.ask(Kind::ChannelListRequest, 617, "", user, "Lobby"), in_lobby({"."}));
  EXPECT_EQ(b.ask(Kind::FullChannelList, 827, "", user, "Lobby"), in_lobby({"."}));
}

TEST(ChannelListEventTest, TheMemberListAnswersItsRefusalsAsErrorMessages) {
  ListBench b;
  // The member list looks in the registry, so without this step "#open" would be refused as "no
  // such channel" and the permission rows would test nothing.
  ASSERT_TRUE(b.channels->apply_registered_channels(*b.list->part_job->registered).has_value());
  const SessionHandle user = b.requester("user", UserLevel::User);
  const SessionHandle quiet = b.requester("quiet", UserLevel::User, protocol::kUserModeError);
  const SessionHandle mod = b.requester("mod", UserLevel::Moderator);
  struct Case {
    std::string payload;
    SessionHandle session;
    std::vector<DecodedFrame> answer;
  };
  // None of the askers is a member of "#open": that refuses a User, but a Moderator gets the list,
  // here empty and thus just the closing 830. The word after the channel name is ignored. The
  // session in error mode gets the same refusal as silence.
  const std::vector<Case> cases = {
      {"", user, {{404, "Invalid arguments"}}},
      {"#none", user, {{404, "no such channel"}}},
      {"#open", user, {{404, "permission denied"}}},
      {"#open", quiet, {}},
      {"#open extra", mod, {{830, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(b.ask(SessionEventKind::ChannelNamesList, 830, c.payload, c.session), c.answer);
  }
}

} // namespace
} // namespace kestrum
