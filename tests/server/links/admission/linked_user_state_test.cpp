#include "links/admission/linked_user_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/messages/hotlist_watchers.hpp"
#include "links/inbound/linked_user_records.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "registry/session_registry.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// A runtime whose inbound sink works on a real registry and directory over the fixture's
// database (which holds the bans).
class LinkedUserStateTest : public LinkRuntimeFixture {
protected:
  LinkedUserStateTest() {
    directory->set_session_registry(sessions.registry);
    LinkSinkHandles handles;
    handles.sessions = sessions.registry;
    handles.directory = directory;
    handles.network_users = directory;
    handles.database = db.database();
    handles.pool = &pool;
    (void)hotlist_cell->set(hotlist);
    handles.hotlist = hotlist_cell;
    runtime = make_runtime(runtime_test_identity(), 2048, {},
                           std::make_shared<LinkInboundSink>(std::move(handles),
                                                             runtime_test_identity(),
                                                             LinkRuntimeSettings{}));
    ready = link("ready", 11, LinkSessionState::Synchronized);
  }

  LinkedUserState apply(std::string nick, UserLevel level, std::uint32_t address = 0) {
    RemoteUserRecord record;
    record.entry.name = std::move(nick);
    record.entry.level = level;
    record.entry.link_id = 5;
    record.entry.link_slot = 70;
    record.entry.ipv4_address = address;
    return apply(std::move(record));
  }

  LinkedUserState apply(RemoteUserRecord record) {
    LinkedUserState state = LinkedUserState::NotApplied;
    run_coro(io, [&]() -> boost::asio::awaitable<void> {
      state = co_await apply_linked_user_state(runtime, record, 70, true, false);
    });
    return state;
  }

  void ban(std::optional<std::string> username, std::optional<std::string> address = {}) {
    ASSERT_TRUE(insert_ban(db.database(), NewBan{.id = test_id(++bans),
                                                 .username = std::move(username),
                                                 .ip_address = std::move(address),
                                                 .admin = "op two",
                                                 .reason = "spam",
                                                 .banned_at = 100,
                                                 .banned_at_utc = *format_utc_timestamp(100)})
                    .has_value());
  }

  BlockingPool pool{2};
  RegistryHarness sessions;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(sessions.registry->lifecycle_mutex());
  std::shared_ptr<LinkOutbox> ready;
  int bans = 0;
  // The sign-ons and sign-offs the hotlist watchers are sent: "209 Ann".
  struct RecordingHotlist final : HotlistContext {
    std::vector<std::string> told;
    void notify_hotlist_watchers(std::string_view user, bool signed_on, std::uint8_t) override {
      told.push_back((signed_on ? "209 " : "210 ") + std::string(user));
    }
    void notify_hotlist_watchers_except(std::string_view user, bool signed_on, std::uint8_t speed,
                                        HotlistNoticeFlags) override {
      notify_hotlist_watchers(user, signed_on, speed);
    }
  };
  std::shared_ptr<RecordingHotlist> hotlist = std::make_shared<RecordingHotlist>();
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell = std::make_shared<SetOnceWeak<HotlistContext>>();
};

// A nick nobody held comes online here with its first record: its watchers are signed
// on once. Its next record, and the record of a nick a local terminal holds, sign on
// nobody.
TEST_F(LinkedUserStateTest, ANewNickSignsOnItsWatchersOnce) {
  EXPECT_EQ(apply("Ann", UserLevel::User), LinkedUserState::Applied);
  EXPECT_EQ(apply("Ann", UserLevel::User), LinkedUserState::Applied);
  EXPECT_EQ(hotlist->told, std::vector<std::string>{"209 Ann"});

  hotlist->told.clear();
  (void)sessions.login({.name = "cat", .account = test_account(3)});
  EXPECT_EQ(apply("Cat", UserLevel::User), LinkedUserState::Applied);
  EXPECT_TRUE(hotlist->told.empty()) << "the local terminal kept the user online";
}

TEST_F(LinkedUserStateTest, ABannedUserOfLowLevelIsAnnouncedWhenItComesAgain) {
  ban("leech");
  // A new nick is only written into the directory.
  EXPECT_EQ(apply("Leech", UserLevel::Leech), LinkedUserState::Applied);
  EXPECT_TRUE(runtime_test_received(*ready).empty());
  EXPECT_EQ(apply("Leech", UserLevel::Leech), LinkedUserState::Banned);
  EXPECT_EQ(runtime_test_received(*ready),
            (std::vector<std::string>{"8014:Leech", "8021:leech!* \"op two\" 100 0 spam"}));
  // Found by its address as well.
  ban(std::nullopt, "192.0.2.9");
  EXPECT_EQ(apply("Other", UserLevel::User, 0x0902'00C0), LinkedUserState::Applied);
  EXPECT_EQ(apply("Other", UserLevel::User, 0x0902'00C0), LinkedUserState::Banned);
  (void)runtime_test_received(*ready);
}

// A Kestrum link gives a user's IPv6 address beside its IPv4 one: the bans are looked up
// by the IPv6 address, so a ban on it matches and one on the IPv4 address does not.
TEST_F(LinkedUserStateTest, ARemoteUserIsLookedUpByTheIpv6AddressItsLinkGave) {
  LinkUserRecord linked;
  linked.name = "Sixer";
  linked.level = 1;
  linked.ipv4 = 0x0902'00C0; // 192.0.2.9
  linked.origin_handle = 70;
  linked.extension.emplace();
  linked.extension->ipv6_address = parse_ipv6_address("2001:DB8::7");
  const RemoteUserRecord record = remote_user_from_link_record(linked, 5);
  ASSERT_TRUE(record.entry.ipv6_address.has_value());
  EXPECT_EQ(remote_user_address_text(record.entry), "2001:db8::7");

  ban(std::nullopt, "192.0.2.9");
  EXPECT_EQ(apply(record), LinkedUserState::Applied);
  EXPECT_EQ(apply(record), LinkedUserState::Applied) << "the IPv4 address is not the one looked up";
  ban(std::nullopt, "2001:db8::7");
  EXPECT_EQ(apply(record), LinkedUserState::Banned);
  EXPECT_EQ(runtime_test_received(*ready),
            (std::vector<std::string>{"8014:Sixer", "8021:*!2001:db8::7 \"op two\" 100 0 spam"}));
}

TEST_F(LinkedUserStateTest, AModeratorIsNeverLookedUpAndASettledLocalHolderIsAnnounced) {
  ban("boss");
  EXPECT_EQ(apply("Boss", UserLevel::Moderator), LinkedUserState::Applied);
  // Held by itself only: the admission replaces its own entry, which no holder lost.
  EXPECT_EQ(apply("Boss", UserLevel::Moderator), LinkedUserState::Applied);
  EXPECT_TRUE(runtime_test_received(*ready).empty());

  // A local unregistered holder of the nick is ended and the other links told.
  EXPECT_EQ(apply("Bob", UserLevel::User), LinkedUserState::Applied);
  (void)sessions.login({.name = "bob"});
  EXPECT_EQ(apply("Bob", UserLevel::User), LinkedUserState::Applied);
  EXPECT_FALSE(sessions.registry->snapshot_by_username("bob").has_value());
  EXPECT_EQ(runtime_test_received(*ready), (std::vector<std::string>{"8014:Bob"}));
}

TEST_F(LinkedUserStateTest, AHandleBelongsToTheLinkOrWhatIsBehindIt) {
  runtime->with_publications([](ServerPublicationTable& table) {
    ServerPublication own;
    own.host = "ready";
    own.server_id = 11;
    ServerPublication far;
    far.host = "far";
    far.server_id = 12;
    far.parent_id = 11;
    ASSERT_TRUE(table.install_link_publication("ready", 1, own));
    ASSERT_TRUE(table.add_further_publication("ready", far));
  });
  EXPECT_TRUE(handle_behind_link(*runtime, "ready", 1, 11));
  EXPECT_TRUE(handle_behind_link(*runtime, "ready", 1, 12));
  EXPECT_FALSE(handle_behind_link(*runtime, "ready", 2, 12)) << "an older generation";
  EXPECT_FALSE(handle_behind_link(*runtime, "ready", 1, 13));
  EXPECT_FALSE(handle_behind_link(*runtime, "other", 1, 11));
}

} // namespace
} // namespace kestrum::testing
