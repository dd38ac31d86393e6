#include "service/startup_spawners.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "core/diagnostic_line.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/scripted_link_configuration.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class FakeLinkRuntime final : public LinkRuntime {};

// One relay as a test drives it: its queue created and its spawner called; what
// remains is the producer's send.
using RelaySend = std::function<bool()>;
using StartRelay =
    std::function<RelaySend(boost::asio::io_context&, const std::shared_ptr<LinkRuntime>&)>;

struct Relay {
  const char* name;
  StartRelay start;
};

std::vector<Relay> relays() {
  return {
      {"consent",
       [](boost::asio::io_context& io, const std::shared_ptr<LinkRuntime>& runtime) -> RelaySend {
         auto [sender, receiver] = make_relay_queue<std::string>(io.get_executor());
         spawn_link_consent_relay(io.get_executor(), std::move(receiver), runtime);
         return [sender] { return sender.send("alice"); };
       }},
      {"points",
       [](boost::asio::io_context& io, const std::shared_ptr<LinkRuntime>& runtime) -> RelaySend {
         auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
         spawn_link_points_relay(io.get_executor(), std::move(receiver), runtime,
                                 std::make_shared<testing::ScriptedLinkConfiguration>());
         return [sender] { return sender.send(PointBalanceChanged{"alice"}); };
       }},
      {"registered-sync",
       [](boost::asio::io_context& io, const std::shared_ptr<LinkRuntime>& runtime) -> RelaySend {
         auto [sender, receiver] = make_relay_queue<RegisteredAccountChange>(io.get_executor());
         spawn_registered_sync_relay(io.get_executor(), std::move(receiver), runtime);
         return [sender] {
           return sender.send(
               RegisteredAccountChange{.kind = AccountChangeKind::NamedAccount, .user_name = "alice", .account_id = {}});
         };
       }},
  };
}

TEST(StartupSpawners, WithoutALinkRuntimeTheFirstSendSeesAClosedQueue) {
  for (const Relay& relay : relays()) {
    SCOPED_TRACE(relay.name);
    boost::asio::io_context io;
    const RelaySend send = relay.start(io, nullptr);
    EXPECT_FALSE(send());
    EXPECT_EQ(io.poll(), 0U) << "no task was started";
  }
}

TEST(StartupSpawners, ARelayDrainsWhileTheLinkRuntimeLivesAndClosesAfterIt) {
  for (const Relay& relay : relays()) {
    SCOPED_TRACE(relay.name);
    boost::asio::io_context io;
    // A runtime without identity or links: every relayed change has nobody to reach.
    std::shared_ptr<LinkRuntime> runtime = std::make_shared<ServerLinkRuntime>(ServerLinkRuntimeParts{});
    const RelaySend send = relay.start(io, runtime);
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(send());
      io.poll();
    }
    EXPECT_EQ(runtime.use_count(), 1) << "the task holds the runtime weakly";

    runtime.reset();
    EXPECT_TRUE(send()) << "still open until the task notices";
    io.poll();
    EXPECT_FALSE(send());
    EXPECT_TRUE(io.stopped());
  }
}

TEST(StartupSpawners, TheRepositoryIsReleasedWithoutALinkRuntime) {
  boost::asio::io_context io;
  auto repository = std::make_shared<testing::ScriptedLinkConfiguration>();
  auto [sender, receiver] = make_relay_queue<PointRelayEvent>(io.get_executor());
  spawn_link_points_relay(io.get_executor(), std::move(receiver), nullptr, repository);
  EXPECT_EQ(repository.use_count(), 1);
}

class LifecycleSpawnerTest : public ::testing::Test, public RegistryHarness {};

TEST_F(LifecycleSpawnerTest, TheQueueIsDrainedSoLoginsKeepFindingPlaces) {
  boost::asio::io_context io;
  for (const bool with_runtime : {false, true}) {
    SCOPED_TRACE(with_runtime);
    const std::shared_ptr<LinkRuntime> runtime =
        with_runtime ? std::make_shared<FakeLinkRuntime>() : nullptr;
    spawn_link_user_lifecycle(io.get_executor(), 1, reg(), nullptr, runtime);
    // One place: each login takes it, and only the relay task gives it back.
    for (int n = 0; n < 3; ++n) {
      const std::string name = fmt::format("user{}{}", with_runtime ? "r" : "", n);
      const auto handle = try_login({.name = name});
      ASSERT_TRUE(handle.has_value()) << name << ": " << error_debug(handle.error());
      io.poll();
    }
    const auto refused = [&] {
      const auto first = try_login({.name = with_runtime ? "extra-r1" : "extra1"});
      const auto second = try_login({.name = with_runtime ? "extra-r2" : "extra2"});
      return first.has_value() && !second.has_value() &&
             second.error() == SessionRegistryError::LifecycleBackpressure;
    }();
    EXPECT_TRUE(refused) << "without draining, the second login finds no place";
    io.poll();
  }
  // The queue's producer end lives in the registry; it must go before the io_context.
  reg().set_lifecycle_sink(nullptr);
  io.poll();
}

// The relay applies the data-port and link-speed changes the registry delegates to it
// and answers them.
TEST_F(LifecycleSpawnerTest, TheLifecycleRelayAppliesDelegatedChanges) {
  boost::asio::io_context io;
  spawn_link_user_lifecycle(io.get_executor(), 4, reg(), nullptr, nullptr);
  const SessionHandle user = login({.name = "ann", .data_port = 6699, .link_speed = 1});
  auto port = reg().change_data_port(io.get_executor(), std::nullopt, user, 6699, 7000, "7000");
  auto speed = reg().change_link_speed(io.get_executor(), std::nullopt, user, 8);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(speed.has_value());
  std::vector<DelegatedChangeOutcome> answers;
  auto collect = [&answers](DelegatedChangeReceiver receiver) -> boost::asio::awaitable<void> {
    if (auto answer = co_await receiver.wait()) {
      answers.push_back(std::move(*answer));
    }
  };
  boost::asio::co_spawn(io, collect(std::move(*port)), boost::asio::detached);
  boost::asio::co_spawn(io, collect(std::move(*speed)), boost::asio::detached);
  for (int round = 0; round < 100 && answers.size() < 2; ++round) {
    io.poll();
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::get<DataPortChangeOutcome>(answers[0]), DataPortChangeOutcome("ann"));
  EXPECT_EQ(std::get<LinkSpeedChangeOutcome>(answers[1])->outcome, LinkSpeedChange::Outcome::Changed);
  const auto identity = reg().snapshot_by_session(user)->identity;
  EXPECT_EQ(identity.data_port, 7000);
  EXPECT_EQ(identity.link_speed, 8);
  reg().set_lifecycle_sink(nullptr);
  io.poll();
}

// The guild hears of a user's first login and last logout, not of further terminals,
// and not of a nick that a linked server also holds.
TEST_F(LifecycleSpawnerTest, TheLifecycleRelayTellsTheGuildOfFirstLoginsAndLastLogouts) {
  class LinkedBob final : public UserDirectory {
  public:
    std::optional<NetworkUserView> lookup_network_user(std::string_view) const override { return {}; }
    std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
    UserPresence find_user_presence(std::string_view) const override { return {}; }
    std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
      return nick == "bob" ? std::optional(NetworkUserView{.name = "bob"}) : std::nullopt;
    }
  };
  class TellingGuild final : public GuildService {
  public:
    using GuildService::GuildService;
    void announce_user_presence(std::string_view nick) override { told.push_back(fmt::format("on {}", nick)); }
    void announce_local_departure(std::string_view nick) override { told.push_back(fmt::format("off {}", nick)); }
    std::vector<std::string> told;
  };
  boost::asio::io_context io;
  auto guild = std::make_shared<TellingGuild>(GuildServiceParts{.directory = std::make_shared<LinkedBob>()});
  spawn_link_user_lifecycle(io.get_executor(), 8, reg(), guild, nullptr);
  const TestLogin ann{.name = "ann", .account = test_account(1)}; // one account may log in twice
  const SessionHandle first = login(ann);
  const SessionHandle second = login(ann);
  const SessionHandle bob = login({.name = "bob"});
  io.poll();
  EXPECT_EQ(guild->told, (std::vector<std::string>{"on ann"}));
  EXPECT_EQ(reg().end_session(first, true), true);
  EXPECT_EQ(reg().end_session(bob, true), true);
  io.poll();
  EXPECT_EQ(guild->told, (std::vector<std::string>{"on ann"}));
  EXPECT_EQ(reg().end_session(second, true), true);
  io.poll();
  EXPECT_EQ(guild->told, (std::vector<std::string>{"on ann", "off ann"}));
  reg().set_lifecycle_sink(nullptr);
  io.poll();
}

// The first failure of the share storage is told once, as a line and an operation
// event; a change back to healthy before it says nothing.
TEST(StartupSpawners, TheShareStorageFailureHandlerReportsTheFirstFailureOnce) {
  boost::asio::io_context io;
  WatchValue<ShareStorageState> state(std::nullopt);
  WatchValue<bool> shutdown(false);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::string> recorded;
  spawn_share_storage_failure_handler(io.get_executor(), state.subscribe(io.get_executor()),
                                      shutdown.subscribe(io.get_executor()),
                                      [&recorded](OperationEventKind kind) {
                                        recorded.emplace_back(operation_event_key(kind));
                                        if (auto* e = std::get_if<SystemShareStorageFailed>(&kind)) {
                                          recorded.push_back(e->error_id);
                                        }
                                        return true;
                                      });
  state.set(std::nullopt);
  io.poll();
  EXPECT_TRUE(lines.empty());
  state.set(ShareStorageErrorKind::Commit);
  io.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(io.stopped()) << "the handler ends after its report";
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SHARE_STORAGE_FAILED error_id=share-storage-commit "
                       "logins=without-shares\n"});
  EXPECT_EQ(recorded,
            (std::vector<std::string>{"system.share_storage_failed", "share-storage-commit"}));
}

// The first pass runs at once: a reissue whose time is up is gone before the period's
// first wait, a live one stays, and the shutdown ends the task.
TEST(StartupSpawners, ReissueExpiryDeletesTheExpiredRowAtStart) {
  testing::AccountDatabase store;
  store.add_account(1, "alice");
  store.add_account(2, "bob");
  const auto add_pending = [&](unsigned char n, std::int64_t expires_at) {
    store.exec(fmt::format(
        "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, "
        "issued_by) VALUES ({}, 'h', 100, {}, 'admin')",
        testing::blob_literal(testing::test_id(n)), expires_at));
  };
  add_pending(1, 1000);                   // long past
  add_pending(2, 4'000'000'000'000);      // far ahead
  // One pool thread: the check below queues behind the task's first pass.
  boost::asio::io_context io;
  BlockingPool pool(1);
  auto shutdown = make_shutdown_watch();
  spawn_password_reissue_expiry(io.get_executor(), pool, store.database(),
                                shutdown->subscribe(io.get_executor()));
  std::string left;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [database = store.database()] {
          auto connection = database.open_connection();
          if (!connection) {
            return std::string("no connection");
          }
          auto expiries = query_optional_text(
              *connection, "SELECT group_concat(expires_at) FROM password_reissue_pending");
          return expiries ? expiries->value_or("none") : std::string("query failed");
        };
        left = co_await pool.run(std::move(job));
        shutdown->set(true);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(left, "4000000000000");
}

} // namespace
} // namespace kestrum
