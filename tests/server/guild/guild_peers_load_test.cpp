// The peer table following the store: entries and connectors at start, the cluster view
// read before any peer is loaded, what a reload does to a peer's live session and dial
// state for each kind of change, the reserved server names, and a store that cannot be
// read.

#include "guild/guild_peers_load.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/blocking_pool.hpp"
#include "guild/guild_link_relay.hpp"
#include "guild/guild_peer_store.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Different key characters give different keys, so passing another one is how a test changes a
// peer's key.
GuildPeerSettings load_settings(std::string hostname, char key = 'k', bool enabled = true) {
  GuildPeerSettings settings;
  settings.hostname = std::move(hostname);
  settings.port = 8888;
  settings.enabled = enabled;
  settings.key = testing::guild_test_key(key);
  return settings;
}

// The service uses the database and holds a pointer to the pool. Both are declared before it, so
// they exist when it is built and are destroyed after it.
struct GuildPeersLoadTest : ::testing::Test {
  asio::io_context io;        // runs the reloads
  asio::io_context connectors; // where the connectors would run; never run here
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  testing::AccountDatabase db;
  BlockingPool pool{2};
  std::shared_ptr<GuildService> guild = [this] {
    GuildServiceParts parts = testing::guild_test_parts(clock, "north.example", "N");
    parts.database = db.database();
    parts.pool = &pool;
    parts.executor = connectors.get_executor();
    // Refuses every dial at once, so no test touches the network and a connector's attempt shows
    // up as a logged refusal.
    parts.dial = [](std::string, std::uint16_t) -> asio::awaitable<std::expected<asio::ip::tcp::socket, DialError>> {
      co_return std::unexpected(DialError{asio::error::connection_refused, "refused"});
    };
    return std::make_shared<GuildService>(std::move(parts));
  }();

  // Drives one reload to its end on io. The connectors it starts belong to the other context and
  // do not run here.
  std::expected<void, GuildPeerStoreError> reload() {
    return testing::run_coro(io, [this] { return reload_guild_peers(guild); });
  }
  // Returns the table's keys in the table's own order, which the tests compare as it stands.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, entry] : guild->peer_table().entries) {
      out.push_back(key);
    }
    return out;
  }
  GuildPeerEntry& entry(const std::string& key) { return guild->peer_table().entries.at(key); }
};

TEST_F(GuildPeersLoadTest, AtStartEveryStoredPeerHasAnEntry) {
  // A reload of an empty store succeeds, and while there are no peers not even the server's own
  // name is reserved.
  ASSERT_TRUE(reload());
  EXPECT_TRUE(guild->reserved_server_names().empty()) << "no peers, no reserved names";

  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("South.Example")));
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("west.example", 'w', false)));
  ASSERT_TRUE(record_peer_abbreviation(db.database(), "west.example", "W"));
  ASSERT_TRUE(reload());
  EXPECT_EQ(keys(), (std::vector<std::string>{"south.example", "west.example"}));
  EXPECT_EQ(entry("south.example").config.hostname, "South.Example");
  EXPECT_EQ(entry("west.example").config.key.view(), std::string(32, 'w'));
  // The server's own name and abbreviation come first, then each peer's name followed by its
  // abbreviation if one was recorded. All are in lower case: "South.Example" and "W" appear as
  // "south.example" and "w".
  EXPECT_EQ(guild->reserved_server_names(),
            (std::vector<std::string>{"north.example", "n", "south.example", "west.example", "w"}));
  // A user name matches when it ends in a reserved name in parentheses, whatever the case; the
  // bare name does not.
  EXPECT_TRUE(guild->matches_name_pattern("Carol(W)"));
  EXPECT_TRUE(guild->matches_name_pattern("carol(south.example)"));
  EXPECT_FALSE(guild->matches_name_pattern("carol"));

  // One connector per new entry, disabled ones too; only the enabled one dials.
  testing::CapturedLines captured;
  // Runs what is ready and returns without waiting for later work. The capture has to be in place
  // before this, as the dial fails and logs during the call.
  connectors.poll();
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"KESTRUM_GUILD_HANDSHAKE_REFUSED direction=outbound "
                                                      "peer=South.Example reason=8 by=network detail=connect-failed\n"}));
}

// The classic links' side whose topology answers only once `release` rings.
class HeldTopologyTarget final : public GuildLinkRelayTarget {
public:
  explicit HeldTopologyTarget(const asio::any_io_executor& executor)
      : release(std::make_shared<WakeBell>(executor)) {}

  asio::awaitable<bool> present_user(GuildUser /*user*/) override { co_return true; }
  asio::awaitable<bool> update_user(GuildUser /*user*/) override { co_return true; }
  asio::awaitable<bool> depart_user(GuildUser /*user*/) override { co_return true; }
  asio::awaitable<bool> channel_membership(GuildUser /*user*/, std::string /*channel*/,
                                           bool /*joined*/) override {
    co_return true;
  }
  asio::awaitable<bool> relay_channel_text(std::uint16_t /*message_type*/, std::string /*qualified_name*/,
                                           std::string /*payload*/,
                                           std::vector<GuildLinkDestination> /*destinations*/) override {
    co_return true;
  }
  asio::awaitable<std::vector<LinkTopologyRecord>> topology_snapshot() override {
    // Counted before the wait, so a test can see that the question was asked while the answer is
    // still held back.
    ++asked;
    auto released = release->wait();
    co_await std::move(released);
    co_return topology;
  }

  std::shared_ptr<WakeBell> release;
  std::vector<LinkTopologyRecord> topology;
  int asked = 0;
};

TEST_F(GuildPeersLoadTest, WithClassicLinksTheClusterIsKnownBeforeAnyPeerIsLoaded) {
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("south.example")));
  auto target = std::make_shared<HeldTopologyTarget>(io.get_executor());
  // A server in the classic link topology other than the guild's own. It is what makes the cluster
  // ineligible further down.
  target->topology = {{"west.example", false}};
  bool loaded = false;
  // Started in the background because the load has to stop halfway: waiting for its end here would
  // never reach the line that rings the bell.
  asio::co_spawn(
      io,
      [this, target, &loaded]() -> asio::awaitable<void> {
        GuildClusterLink link{target, nullptr};
        co_await run_guild_peers_load(guild, std::move(link));
        loaded = true;
      },
      asio::detached);
  // Runs the load up to the held topology answer and returns, leaving it suspended there.
  io.poll();
  EXPECT_EQ(target->asked, 1);
  EXPECT_TRUE(keys().empty()) << "no peer is loaded while the cluster is not known";

  testing::CapturedLines captured;
  target->release->ring();
  // Clears the stopped state that poll leaves if it ran out of work; while that is set, run would
  // return at once and the load would not finish.
  io.restart();
  io.run();
  ASSERT_TRUE(loaded);
  // Being ineligible does not stop the loading: the peer still gets its entry, and the reason is
  // logged with the name of the linked server.
  EXPECT_TRUE(guild->cluster_ineligible());
  EXPECT_EQ(keys(), std::vector<std::string>{"south.example"});
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_GUILD_CLUSTER_INELIGIBLE servers=west.example\n"});
}

TEST_F(GuildPeersLoadTest, AReloadTellsLiveSessionsWhatChanged) {
  struct Case {
    const char* name;
    void (*change)(const Database&);
    // None means the live session must not be asked to close.
    std::optional<PeerCloseRequest> request;
    // Whether the reload clears the failure count, the dialled-before mark and the last error.
    bool reset;
  };
  const auto request = [](protocol::GuildCloseKind kind, std::string detail) {
    return std::optional<PeerCloseRequest>(PeerCloseRequest{protocol::GuildCloseReason::named(kind), detail});
  };
  // A comment touches nothing. Saving the same key reseals it, yet it counts as unchanged, so the
  // reload goes by the opened key. Auto-reconnect resets the dial state but spares the session. A
  // new key does both. When a peer is disabled and moved at once, being disabled decides the close
  // reason. The reset value of the deleted row is not used, since no entry is left to look at.
  const std::vector<Case> cases = {
      {"comment only",
       [](const Database& d) {
         auto s = load_settings("south.example");
         s.comment = "changed";
         ASSERT_TRUE(update_guild_peer(d, s));
       },
       std::nullopt, false},
      {"the same key saved again", [](const Database& d) { ASSERT_TRUE(update_guild_peer(d, load_settings("south.example"))); },
       std::nullopt, false},
      {"auto-reconnect only",
       [](const Database& d) {
         auto s = load_settings("south.example");
         s.auto_reconnect = false;
         ASSERT_TRUE(update_guild_peer(d, s));
       },
       std::nullopt, true},
      {"a new key", [](const Database& d) { ASSERT_TRUE(update_guild_peer(d, load_settings("south.example", 'z'))); },
       request(protocol::GuildCloseKind::Restart, "peer-changed"), true},
      {"disabled and moved",
       [](const Database& d) {
         auto s = load_settings("south.example", 'k', false);
         s.port = 9999;
         ASSERT_TRUE(update_guild_peer(d, s));
       },
       request(protocol::GuildCloseKind::PeerDisabled, "peer-disabled"), true},
      {"deleted", [](const Database& d) { ASSERT_TRUE(delete_guild_peer(d, "south.example")); },
       request(protocol::GuildCloseKind::NotRegistered, "peer-removed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)delete_guild_peer(db.database(), "south.example");
    // Each case starts from the same stored peer; the delete before it may find nothing, as in the
    // first round, so its result is ignored.
    ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("south.example")));
    ASSERT_TRUE(reload());
    auto signal = std::make_shared<PeerCloseSignal>(std::nullopt);
    // Placed by hand without a handshake. The close signal is the part the test watches, and its
    // own pointer to it outlives the session.
    GuildPeerSession session;
    session.generation = 1;
    session.close_signal = signal;
    ASSERT_TRUE(guild->place_peer_session("south.example", std::move(session)));
    {
      GuildPeerEntry& e = entry("south.example");
      // Values a new entry would not have, so that both clearing and keeping them can be seen.
      e.failure_count = 3;
      e.dialled_before = true;
      e.last_error = "earlier";
    }
    c.change(db.database());
    ASSERT_TRUE(reload());
    EXPECT_EQ(signal->get(), c.request);
    // The entry is gone although a session was placed on it, and looking it up below would throw.
    if (std::string_view(c.name) == "deleted") {
      EXPECT_TRUE(keys().empty());
      continue;
    }
    const GuildPeerEntry& e = entry("south.example");
    // The first check asks whether all three fields were cleared, the second whether all three
    // were kept. Both are needed: a half-cleared entry fails one or the other, whichever outcome
    // the case expects.
    EXPECT_EQ(e.failure_count == 0 && !e.dialled_before && !e.last_error, c.reset);
    EXPECT_EQ(e.failure_count == 3 && e.dialled_before && e.last_error, !c.reset);
  }
}

TEST_F(GuildPeersLoadTest, ReenablingAndRecasingKeepTheEntry) {
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("south.example", 'k', false)));
  ASSERT_TRUE(reload());
  // Marks the disabled entry as dialled, so that the reload has something to clear when the peer
  // is enabled.
  entry("south.example").dialled_before = true;
  ASSERT_TRUE(update_guild_peer(db.database(), load_settings("south.example")));
  ASSERT_TRUE(reload());
  EXPECT_FALSE(entry("south.example").dialled_before) << "re-enabled: dial at once";

  // Kept as the identity of the entry: a rebuilt entry would have another bell, and a connector
  // waiting on the old one would not be woken.
  const auto wake = entry("south.example").wake;
  // Both steps happen between two reloads, so the reload sees one peer whose spelling changed, not
  // a removal followed by a new peer.
  ASSERT_TRUE(delete_guild_peer(db.database(), "south.example"));
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("SOUTH.example")));
  ASSERT_TRUE(reload());
  EXPECT_EQ(entry("south.example").wake, wake) << "the same entry, updated";
  EXPECT_EQ(entry("south.example").config.hostname, "SOUTH.example");
}

TEST_F(GuildPeersLoadTest, AStoreThatCannotBeReadChangesNothing) {
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("south.example")));
  // Without the secret the stored key does not open, which makes the load fail as a whole.
  db.exec("DELETE FROM application_secrets");
  testing::CapturedLines captured;
  // Announces a load, so that peers_loaded waits until it has ended. It has to come before the
  // load; the later wait would then hang if a failed load did not release it.
  guild->expect_peers_load();
  testing::run_coro(io, [this] { return run_guild_peers_load(guild, std::nullopt); });
  EXPECT_TRUE(keys().empty());
  // A failed load still ends the wait of an acceptor holding a hello.
  testing::run_coro(io, [this] { return guild->peers_loaded(); });
  // The failure is logged once and not returned, and the table stays as it was: empty.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "KESTRUM_GUILD_DEGRADED error_id=peers-load error=guild peer storage failed\n"}));
}

TEST_F(GuildPeersLoadTest, AnIdentityChangeRebuildsTheReservedNames) {
  ASSERT_TRUE(insert_guild_peer(db.database(), load_settings("south.example")));
  ASSERT_TRUE(reload());
  // No reload follows. The reserved names must change with the identity itself: "n" gives way to
  // "nord", the new spelling is folded to lower case, and the peer's name stays.
  guild->update_identity(GuildIdentity{"North.Example", "Nord"});
  EXPECT_EQ(guild->reserved_server_names(), (std::vector<std::string>{"north.example", "nord", "south.example"}));
}

} // namespace
} // namespace kestrum
