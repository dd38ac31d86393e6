/*
 * Tests the helpers that tie links to the rest of the server: whether a nick is known, where a
 * remote user sits on a given link, how arrivals and departures are announced, and what a local
 * copy of a user record keeps. The fakes for hotlist, recorder and guild write into one CallLog
 * held by reference, so a single comparison checks both the calls and their order. The directory
 * fake answers from a map that the tests fill.
 */
#include "link_sink_operations.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "observability/diagnostic_line.hpp"
#include "server/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// Calls of every fake, in one list, so the order across services shows.
using CallLog = std::vector<std::string>;

// Lookups fold the nick they are given, but the map does not fold its keys, so a test must insert
// `carol`, not `Carol`, for her to be found.
class FakeDirectory final : public UserDirectory {
public:
  std::map<std::string, std::vector<RemoteLocation>, std::less<>> locations; // by folded nick

  // Presence follows from the key alone, even if its list of locations is empty. The view carries
  // the nick as the caller spelled it, not the stored key.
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

class FakeHotlist final : public HotlistContext {
public:
  explicit FakeHotlist(CallLog& log) : log_(log) {}
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                               std::uint8_t link_speed) override {
    log_.push_back(signed_on ? fmt::format("sign-on {} {}", user_name, link_speed)
                             : fmt::format("sign-off {}", user_name));
  }

private:
  CallLog& log_;
};

// Stands for a bounded queue: room_ is the number of events it still takes. Accepted events are
// logged with their names in order, while their times go to stamps, because a clock reading cannot
// be written into an expected log.
class FakeRecorder final : public OnlineRateRecorder {
public:
  FakeRecorder(CallLog& log, std::size_t room) : log_(log), room_(room) {}
  bool try_submit(OnlineRateEvent event) override {
    // A refused event leaves neither a log line nor a stamp. The check comes first so that the
    // unsigned room_ cannot wrap below zero.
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
  CallLog& log_;
  std::size_t room_;
};

class FakeGuild final : public GuildService {
public:
  explicit FakeGuild(CallLog& log) : log_(log) {}
  void announce_user_departure(std::string_view nick) override {
    log_.push_back(fmt::format("guild departure {}", nick));
  }
  void announce_user_update(const LinkedUserRecord& user) override {
    log_.push_back(fmt::format("guild update {}", user.name));
  }

private:
  CallLog& log_;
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

// `bob` is reserved without a login: the session lookup finds an entry, yet the nick does not
// count as known. `Carol` is the reverse, with no local entry but a location in the directory,
// which is enough.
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

// Two locations share link 2, and the one listed first, `two`, is returned. A link the user is not
// on and a nick without locations both give an empty result.
TEST_F(LinkSinkOperationsTest, RemoteLocationIsTheFirstOnTheLink) {
  directory.locations["alice"] = {
      RemoteLocation{.link_id = 1, .client = "one", .port = 1},
      RemoteLocation{.link_id = 2, .client = "two", .port = 2},
      RemoteLocation{.link_id = 2, .client = "three", .port = 3},
  };
  const auto found = find_remote_location_on_link(directory, "Alice", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->client, "two");
  EXPECT_FALSE(find_remote_location_on_link(directory, "alice", 9).has_value());
  EXPECT_FALSE(find_remote_location_on_link(directory, "nobody", 1).has_value());
}

// Rates are recorded before the user-by-user announcements, and departures come before arrivals in
// both. For one user the hotlist hears before the guild: `sign-off dan`, `guild departure dan`,
// then `sign-off dee`. An empty list gives no rate event, and a null recorder or guild leaves out
// its own lines and no others.
TEST_F(LinkSinkOperationsTest, AnnouncementsKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<LinkedUserRecord> departed;
    std::vector<LinkedUserRecord> arrived;
    bool with_recorder;
    bool with_guild;
    CallLog expected;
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
    CallLog log;
    FakeHotlist hotlist(log);
    // Room for eight events, while a case records at most two, so none is refused here.
    FakeRecorder recorder(log, 8);
    FakeGuild guild(log);
    // Read before the call to give the stamps a lower bound. Without a recorder the loop below has
    // nothing to check.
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

// With no room the recorder refuses the event, and the helper reports this as one diagnostic line,
// newline included. The sink must be in place before the call, as the line is written during it.
TEST_F(LinkSinkOperationsTest, FullRecorderQueueDropsTheEventWithALine) {
  CallLog log;
  FakeRecorder recorder(log, 0);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const std::vector<LinkedUserRecord> users = {linked_user("amy", 0)};
  record_online_rate_names(&recorder, users, true);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_ONLINE_RATE_DEGRADED error_id=queue-full\n"});
}

// Comparing the shared_ptr handles compares addresses, so the copy must hold a new string with the
// same text. Session and remote origin are cleared, while name, speed and file count carry over.
// The null check is fatal because a later line dereferences the handle.
TEST_F(LinkSinkOperationsTest, LocalProjectionDetachesTheRecord) {
  LinkedUserRecord user = linked_user("amy", 4);
  user.shared_name = std::make_shared<const std::string>("amy");
  user.session = SessionHandle{test_session_id(5), 1};
  user.shared_files = 12;
  user.remote_origin = true;

  const LinkedUserRecord local = local_user_projection(user);
  ASSERT_NE(local.shared_name, nullptr);
  EXPECT_NE(local.shared_name, user.shared_name) << "a handle of its own";
  EXPECT_EQ(*local.shared_name, "amy");
  EXPECT_FALSE(local.session.has_value());
  EXPECT_FALSE(local.remote_origin);
  EXPECT_EQ(local.name, "amy");
  EXPECT_EQ(local.link_speed, 4);
  EXPECT_EQ(local.shared_files, 12u);
}

} // namespace
} // namespace kestrum
