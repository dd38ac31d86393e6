#include "links/link_sink_operations.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/links/sink_event_log.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// Calls of every fake, in one list, so the order across services shows.
using SinkCallLog = testing::SinkEventLog;

class FakeDirectory final : public UserDirectory {
public:
  std::map<std::string, std::vector<RemoteLocation>, std::less<>> locations; // by folded nick

  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    if (locations.contains(nick_key(nick))) {
      return NetworkUserView{std::string(nick)};
    }
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view nick) const override {
    const auto it = locations.find(nick_key(nick));
    return it == locations.end() ? std::vector<RemoteLocation>{} : it->second;
  }
  UserPresence find_user_presence(std::string_view /*nick*/) const override { return {}; }
};

class FakeRecorder final : public OnlineRateRecorder {
public:
  FakeRecorder(SinkCallLog& log, std::size_t room) : log_(log), room_(room) {}
  bool try_submit(OnlineRateEvent event) override {
    if (room_ == 0) {
      return false;
    }
    --room_;
    std::string names;
    for (const std::string& name : event.names) {
      names += " " + name;
    }
    log_.push_back(fmt::format("rate {}{}", event.online ? "online" : "offline", names));
    stamps.push_back(event.unix_seconds);
    return true;
  }
  std::vector<std::uint64_t> stamps;

private:
  SinkCallLog& log_;
  std::size_t room_;
};

LinkedUserRecord linked_user(std::string name, std::uint8_t speed) {
  LinkedUserRecord user;
  user.name = std::move(name);
  user.link_speed = speed;
  return user;
}

class LinkSinkOperationsTest : public ::testing::Test, public RegistryHarness {
protected:
  FakeDirectory directory;
};

TEST_F(LinkSinkOperationsTest, LocalAndNetworkPresence) {
  login({.name = "Alice"});
  reserve_only("bob");
  directory.locations["carol"] = {RemoteLocation{.link_id = 3}};

  struct Case {
    std::string nick;
    bool local_entry; // request_local_session_lookup with the folded nick
    bool known;
  };
  const std::vector<Case> cases = {
      {"Alice", true, true},  {"ALICE", true, true},  {"bob", true, false},
      {"Carol", false, true}, {"dave", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(request_local_session_lookup(reg(), nick_key(c.nick)), c.local_entry);
    EXPECT_EQ(is_nick_known(reg(), directory, c.nick), c.known);
  }
}

TEST_F(LinkSinkOperationsTest, AnnouncementsKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<LinkedUserRecord> departed;
    std::vector<LinkedUserRecord> arrived;
    bool with_recorder;
    bool with_guild;
    SinkCallLog expected;
  };
  const std::vector<Case> cases = {
      {"one arrival",
       {},
       {linked_user("amy", 3)},
       true,
       true,
       {"rate online amy", "sign-on amy 3", "guild update amy"}},
      {"both lists",
       {linked_user("dan", 1), linked_user("dee", 2)},
       {linked_user("amy", 3)},
       true,
       true,
       {"rate offline dan dee", "rate online amy", "sign-off dan", "guild departure dan",
        "sign-off dee", "guild departure dee", "sign-on amy 3", "guild update amy"}},
      {"no recorder, no guild",
       {linked_user("dan", 1)},
       {linked_user("amy", 3)},
       false,
       false,
       {"sign-off dan", "sign-on amy 3"}},
      {"nothing to announce", {}, {}, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkCallLog log;
    testing::SinkHotlist hotlist(log);
    FakeRecorder recorder(log, 8);
    testing::SinkGuild guild(log);
    const std::uint64_t before = lifecycle_unix_seconds();
    announce_remote_user_changes(hotlist, c.departed, c.arrived,
                                 c.with_recorder ? &recorder : nullptr,
                                 c.with_guild ? &guild : nullptr);
    EXPECT_EQ(log, c.expected);
    for (const std::uint64_t stamp : recorder.stamps) {
      EXPECT_GE(stamp, before);
    }
  }
}

TEST_F(LinkSinkOperationsTest, FullRecorderQueueDropsTheEventWithALine) {
  SinkCallLog log;
  FakeRecorder recorder(log, 0);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const std::vector<LinkedUserRecord> users = {linked_user("amy", 0)};
  record_online_rate_names(&recorder, users, true);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_ONLINE_RATE_DEGRADED error_id=queue-full\n"});
}

// The cleanup runs under the registry's lifecycle lock, as the sink's admission holds it.
std::expected<bool, LocalSessionCleanupError> cleanup_holding_the_lock(SessionRegistry& sessions,
                                                                       std::string_view nick) {
  const auto ownership = sessions.lock_lifecycle();
  return cleanup_local_sessions_held(sessions, nick);
}

TEST_F(LinkSinkOperationsTest, CleanupRemovesEveryLocalEntryOfTheNick) {
  const SessionHandle alice_first = login({.name = "Alice", .account = test_account(1)});
  const SessionHandle alice_second = login({.name = "alice", .account = test_account(1)});
  const SessionHandle bob = login({.name = "Bob"});
  reserve_only("carol");

  struct Case {
    std::string nick;
    bool removed;
    std::vector<SessionHandle> signalled; // committed terminals told to stop
  };
  const std::vector<Case> cases = {
      {"nobody", false, {}},
      {"ALICE", true, {alice_first, alice_second}},
      {"alice", false, {}}, // already gone: nothing left to remove or signal
      {"Carol", true, {}},  // a reservation has no session to signal
  };
  std::set<SessionHandle> signalled_so_far; // a raised signal stays raised
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    const auto removed = cleanup_holding_the_lock(reg(), c.nick);
    ASSERT_TRUE(removed.has_value()) << error_debug(removed.error());
    EXPECT_EQ(*removed, c.removed);
    EXPECT_FALSE(request_local_session_lookup(reg(), nick_key(c.nick)));
    signalled_so_far.insert(c.signalled.begin(), c.signalled.end());
    for (const auto& [handle, control] : controls) {
      EXPECT_EQ(control.is_raised(), signalled_so_far.contains(handle));
    }
  }
  EXPECT_TRUE(request_local_session_lookup(reg(), "bob"));
  EXPECT_FALSE(controls.at(bob).is_raised());
}

TEST_F(LinkSinkOperationsTest, CleanupRefusedByTheRegistry) {
  // Without lifecycle capacity for the ended event the removal is refused and nothing is
  // signalled; the entry stays, and a later cleanup with capacity removes it.
  auto sink = std::make_shared<FakeLifecycleSink>(1);
  reg().set_lifecycle_sink(sink);
  const SessionHandle alice = login({.name = "alice"});
  auto refused = cleanup_holding_the_lock(reg(), "Alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LocalSessionCleanupError::CleanupFailed);
  EXPECT_EQ(error_text(refused.error()), "local-session-cleanup");
  EXPECT_FALSE(controls.at(alice).is_raised());
  EXPECT_TRUE(request_local_session_lookup(reg(), "alice"));

  sink->add_slots(1);
  const auto removed = cleanup_holding_the_lock(reg(), "alice");
  ASSERT_TRUE(removed.has_value()) << error_debug(removed.error());
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(controls.at(alice).is_raised());

  // An entry whose own removal is under way is left to that removal, marks and all.
  sink->add_slots(1);
  const SessionHandle dave = login({.name = "dave"});
  SessionRegistryTestAccess::mark_closing(reg(), dave);
  EXPECT_FALSE(cleanup_holding_the_lock(reg(), "dave").has_value());
  SessionRegistryTestAccess::edit(reg(), dave,
                                  [](SessionEntry& entry) { EXPECT_TRUE(entry.closing); });
  EXPECT_FALSE(controls.at(dave).is_raised());
}

} // namespace
} // namespace kestrum
