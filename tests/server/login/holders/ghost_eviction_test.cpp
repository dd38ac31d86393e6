/*
 * Drives the eviction of a ghost, local and linked, and checks each party that should or should
 * not hear of it: the ghost, its other terminals, the operators, the links and the hotlist. No
 * session runs behind the registry entries, so the messages stay in the outboxes, the close
 * signals stay raised and the ghost stays registered until a test ends it. taken() empties an
 * outbox, which lets a later check in the same test see new messages alone.
 */
#include "login/holders/ghost_eviction.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/link_runtime.hpp"
#include "links/session_hooks.hpp"
#include "protocol/frames/notice.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Taken = std::vector<std::pair<OutboxMessage::Kind, std::vector<DecodedFrame>>>;

constexpr auto kFinal = OutboxMessage::Kind::FinalNotice;
constexpr auto kPlain = OutboxMessage::Kind::Frames;

// Records the offline broadcasts; answers `answer`.
class OfflineRecordingHook final : public LinkHook {
public:
  std::vector<std::string> offline;
  // False plays a link broadcast that fails; the call is recorded either way.
  bool answer = true;
  void queue_user_update(std::string_view) override {}
  void sync_user(std::string_view) override {}
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t, std::string) override { co_return true; }
  boost::asio::awaitable<bool> user_offline(std::string user_name) override {
    offline.push_back(std::move(user_name));
    co_return answer;
  }
};

// One remote entry per nick; records removals.
class GhostDirectory final : public UserDirectory {
public:
  std::vector<NetworkUserView> entries;
  std::vector<std::string> removals;
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  // Returns the stored entry with its link id and slot, the pair an eviction compares with its
  // target before removing anything.
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    std::vector<NetworkUserView> out;
    for (const NetworkUserView& entry : entries) {
      if (entry.name == nick) {
        out.push_back(entry);
      }
    }
    return out;
  }
  bool remove_remote_user(std::string_view nick, std::int64_t link_id, std::int32_t link_slot,
                          ChannelMembershipPort*) override {
    removals.push_back(std::string(nick) + "@" + std::to_string(link_id) + "/" +
                       std::to_string(link_slot));
    return true;
  }
};

class SignOffRecorder final : public HotlistContext {
public:
  std::vector<std::string> notices;
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on, std::uint8_t) override {
    notices.push_back(std::string(signed_on ? "on " : "off ") + std::string(user_name));
  }
};

// A ghost of alice with a second terminal of hers, and two operators: one who takes
// kill notices and one who switched them off.
class GhostEvictionTest : public ::testing::Test {
protected:
  GhostEvictionTest() {
    testing::set_up_event_runtime(runtime, harness.registry, {.server_name = "hub.example"});
    // 64 bytes hold one message, which lets a test fill the queue with a single filler. This login
    // has to come before the sibling's, which joins the name as an additional terminal.
    ghost = login({.name = "alice", .account = test_account(1), .address = "192.0.2.7"}, 64);
    sibling = login({.name = "alice", .account = test_account(1), .address = "198.51.100.3"});
    moderator = login({.name = "mod", .level = UserLevel::Moderator});
    // Apart from the nick, the mode mask is the one difference from mod, and it keeps the kill
    // notices away.
    deaf_moderator = login({.name = "quiet", .level = UserLevel::Moderator, .mode_mask = 0x200});
    // Taken while the ghost is still registered; value() would throw after its end. Tests that end
    // sessions later evict with this picture of it.
    ghost_target = ghost_terminal_of(harness.registry->snapshot_by_session(ghost).value());
    install_user_update_hook(runtime, hook);
  }

  SessionHandle login(const TestLogin& who, std::uint64_t outbox_limit = 65536) {
    const SessionId id = test_session_id(harness.next_id++);
    auto handle = harness.reg().is_name_taken(who.name)
                      ? harness.reg().reserve_additional_terminal(nick_key(who.name), id, 1)
                      : harness.reg().reserve(nick_key(who.name), id, 0);
    EXPECT_TRUE(handle.has_value());
    auto [sender, receiver] = make_session_outbox(io.get_executor(), outbox_limit);
    CommitRequest request = harness.commit_request(*handle, who);
    request.outbox = std::move(sender);
    EXPECT_TRUE(harness.reg().commit(std::move(request)).has_value());
    outboxes.emplace(*handle, std::move(receiver));
    return *handle;
  }

  Taken taken(const SessionHandle& handle) {
    Taken out;
    while (std::optional<OutboxMessage> message = outboxes.at(handle).try_recv()) {
      out.emplace_back(message->kind, testing::decode_frames(message->frames));
    }
    return out;
  }

  // Evicts the ghost as it was when the test started.
  void evict(bool close_all) {
    // A copy, since the call moves its target away and a test may evict twice.
    GhostTerminal target = ghost_target;
    const ScopedDiagnosticSink capture(
        [this](std::string_view line) { lines.emplace_back(line.substr(0, line.size() - 1)); });
    testing::run_coro(io, [&] {
      // The mark packs the new connection's peer port above its local port: 51002 * 65536 + 8888 =
      // 3342475960.
      return evict_ghost(runtime, "alice", std::move(target), NoticeFields(6, 0, "hub.example", "alice"),
                         ghost_reclaim_mark(51002, 8888), close_all);
    });
  }

  // The signal is the second way to close a session, for when the final notice cannot be queued.
  bool raised(const SessionHandle& handle) { return harness.controls.at(handle).is_raised(); }

  void evict_remote(RemoteGhost target) {
    const ScopedDiagnosticSink capture(
        [this](std::string_view line) { lines.emplace_back(line.substr(0, line.size() - 1)); });
    testing::run_coro(io, [&] {
      return evict_remote_ghost(runtime, "bob", std::move(target),
                                NoticeFields(6, 0, "hub.example", "carol"));
    });
  }

  boost::asio::io_context io;
  std::shared_ptr<OfflineRecordingHook> hook = std::make_shared<OfflineRecordingHook>();
  RegistryHarness harness;
  SessionRuntime runtime;
  std::map<SessionHandle, BudgetedReceiver> outboxes;
  SessionHandle ghost, sibling, moderator, deaf_moderator;
  GhostTerminal ghost_target;
  std::vector<std::string> lines;
  // Killer and ghost share the nick, since the user reclaims their own session.
  const Taken wallop{{kPlain, {{404, "alice killed alice: ghosting"}}}};
  const Taken kill_notice{{kFinal, {{404, "killed by alice: ghosting"}}}};
};

TEST_F(GhostEvictionTest, GhostIsMarkedToldAndClosedOtherTerminalsStay) {
  evict(false);
  // 51002U keeps the shift unsigned; as a signed int the value would not fit in 32 bits.
  EXPECT_EQ(harness.reg().read_close_request(ghost),
            (CloseRequest{CloseRequestKind::GhostReclaimed, (51002U << 16) | 8888U}));
  EXPECT_EQ(taken(ghost), kill_notice);
  EXPECT_FALSE(raised(ghost)); // the final notice ends it
  EXPECT_TRUE(taken(sibling).empty());
  EXPECT_FALSE(raised(sibling));
  EXPECT_EQ(harness.reg().read_close_request(sibling), CloseRequest{});
  EXPECT_EQ(taken(moderator), wallop);
  EXPECT_TRUE(taken(deaf_moderator).empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(GhostEvictionTest, CloseAllTerminalsClosesTheSiblingWithTheSameText) {
  evict(true);
  EXPECT_EQ(taken(ghost), kill_notice);
  EXPECT_EQ(taken(sibling), kill_notice);
  // The sibling is told to go but carries no reclaim mark; that is kept for the ghost itself.
  EXPECT_EQ(harness.reg().read_close_request(sibling), CloseRequest{});
  // One notice for the operators, though two terminals were closed.
  EXPECT_EQ(taken(moderator), wallop);
}

TEST_F(GhostEvictionTest, FullQueueClosesByTheSignalAndOperatorsStillHear) {
  // The ghost's outbox (64 bytes) holds one message and takes no more.
  OutboxMessage filler;
  filler.frames.push_back(protocol::encode_error_message("filler", 100).value());
  ASSERT_EQ(try_send_within_byte_budget(harness.registry->snapshot_by_session(ghost)->outbox,
                                        std::move(filler))
                .status,
            OutboxSendStatus::Sent);
  evict(false);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_GHOST_DEGRADED target-notice"});
  EXPECT_EQ(taken(ghost), (Taken{{kPlain, {{404, "filler"}}}}));
  // Without the final notice in its queue nothing else would end the session, so the signal has
  // to.
  EXPECT_TRUE(raised(ghost));
  EXPECT_EQ(harness.reg().read_close_request(ghost),
            (CloseRequest{CloseRequestKind::GhostReclaimed, (51002U << 16) | 8888U}));
  EXPECT_EQ(taken(moderator), wallop);
}

TEST_F(GhostEvictionTest, UnframableNoticeClosesByTheSignal) {
  // The operators' notice does not fit either; each failure is told once.
  runtime.max_payload = 10;
  // The kill text "killed by alice: ghosting" is 25 characters long and cannot go into a payload
  // of 10.
  evict(false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "KESTRUM_GHOST_DEGRADED target-notice");
  EXPECT_TRUE(taken(ghost).empty());
  EXPECT_TRUE(raised(ghost));
}

TEST_F(GhostEvictionTest, LinksHearTheUserWentOfflineOnlyWhenNoTerminalStays) {
  evict(false); // the sibling stays
  EXPECT_TRUE(hook->offline.empty());
  // This read matters beyond the check: the ghost's queue takes one message, so without it the
  // second kill notice would not fit and a target-notice diagnostic would appear next to the
  // expected one.
  EXPECT_EQ(taken(ghost), kill_notice);

  hook->answer = false;
  // Nobody ended the ghost's session, so the same target can be evicted again, now together with
  // the sibling.
  evict(true);
  EXPECT_EQ(hook->offline, std::vector<std::string>{"alice"});
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_GHOST_DEGRADED offline-broadcast"});
}

TEST_F(GhostEvictionTest, LastTerminalGoesOfflineOnTheLinks) {
  // The session is disconnected before it is ended, the order used throughout these tests. With
  // the sibling gone the ghost is the name's last terminal.
  harness.reg().logical_disconnect(sibling);
  ASSERT_TRUE(harness.reg().end_session(sibling, false).has_value());
  evict(false);
  EXPECT_EQ(hook->offline, std::vector<std::string>{"alice"});
  EXPECT_TRUE(lines.empty());
}

TEST_F(GhostEvictionTest, RemoteGhostIsRemovedOnlyWhileItsLinkStillOwnsIt) {
  auto directory = std::make_shared<GhostDirectory>();
  auto hotlist = std::make_shared<SignOffRecorder>();
  NetworkUserView carol;
  carol.name = "carol";
  carol.link_id = 7;
  carol.link_slot = 2;
  directory->entries.push_back(carol);
  runtime.user_directory = directory;
  runtime.hotlist = hotlist;
  const Taken remote_wallop{{kPlain, {{404, "bob killed carol: ghosting"}}}};

  // Owner changed: the operators hear, nothing else happens.
  evict_remote(RemoteGhost{"carol", 7, 3});
  // The entry sits in slot 2 of link 7 while the target says slot 3, which counts as another owner
  // although the link id is the same.
  EXPECT_EQ(taken(moderator), remote_wallop);
  EXPECT_TRUE(hook->offline.empty());
  EXPECT_TRUE(directory->removals.empty());
  EXPECT_TRUE(hotlist->notices.empty());

  // Link and slot both match, so the links hear, the entry goes and the watchers get a sign-off.
  evict_remote(RemoteGhost{"carol", 7, 2});
  EXPECT_EQ(taken(moderator), remote_wallop);
  EXPECT_EQ(hook->offline, std::vector<std::string>{"carol"});
  EXPECT_EQ(directory->removals, std::vector<std::string>{"carol@7/2"});
  EXPECT_EQ(hotlist->notices, std::vector<std::string>{"off carol"});
  EXPECT_TRUE(lines.empty());
}

TEST_F(GhostEvictionTest, GhostGoneMeanwhileOnlyTheOperatorsHear) {
  harness.reg().logical_disconnect(ghost);
  ASSERT_TRUE(harness.reg().end_session(ghost, false).has_value());
  // The target is stale by now. The name is still held by the sibling, which must not be closed in
  // the ghost's place.
  evict(false);
  EXPECT_TRUE(taken(ghost).empty());
  EXPECT_FALSE(raised(ghost));
  EXPECT_EQ(taken(moderator), wallop);
  EXPECT_TRUE(taken(sibling).empty());
}

} // namespace
} // namespace kestrum
