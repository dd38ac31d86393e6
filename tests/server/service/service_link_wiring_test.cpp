// The link and guild side of the service start: the lifecycle queue's size, a start
// without server links (quiet, the link queues closed, the guild wired), a start with a
// link runtime that supervises links (the configured links run until the shutdown, the
// relays run while the runtime lives), and the share storage failure report.

#include "service/service_link_wiring.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "observability/operation_log.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/support/scripted_link_configuration.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ServiceLinkWiring, LifecycleQueueCapacity) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t sessions, concurrency, endpoints;
    std::uint64_t places;
  };
  const Case cases[] = {
      {1, 1, 1, 5},           // 2 + 1 + 2
      {0, 1, 1, 2},           // no sessions still leaves one place, plus the listeners'
      {1000, 4, 2, 4008},     // 2000 + 8 + 2000
      {kMax / 2, 4, 1, kMax}, // saturates
      {3, kMax, 2, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lifecycle_queue_capacity(c.sessions, c.concurrency, c.endpoints), c.places)
        << c.sessions << " " << c.concurrency << " " << c.endpoints;
  }
}

// Whether every task on `io` has ended (the context ran out of work) within a second.
bool every_task_ended(asio::io_context& io) {
  io.restart();
  io.run_for(1s);
  return io.stopped();
}

class ReleasingRegistry final : public LinkRegistryAccess {
public:
  asio::awaitable<void> withdraw_server(std::string /*host*/) override { co_return; }
  LinkedServerPresence release_withdrawn(std::string_view /*key*/) override {
    return LinkedServerPresence::Absent;
  }
};

// A link task that runs until its stop value turns true or closes.
asio::awaitable<void> obedient_link(OutboundLinkTaskInputs inputs) {
  while (!inputs.stop.current()) {
    const bool changed = co_await inputs.stop.changed();
    if (!changed) {
      co_return;
    }
  }
}

class SupervisingRuntime final : public LinkRuntime {
public:
  std::optional<LinkSupervisorParts> supervisor_parts() override {
    return LinkSupervisorParts{std::make_shared<ReleasingRegistry>(), obedient_link, nullptr};
  }
  void register_lifecycle_producer(LifecycleProducer /*events*/) override {
    ++lifecycle_producers;
  }
  int lifecycle_producers = 0;
};

class CountingBuilder final : public LinkRuntimeBuilder {
public:
  std::optional<LinkTopology> topology_from_evidence(const LinkTopologyEvidence&) override {
    return LinkTopology{};
  }
  std::shared_ptr<LinkTlsAcceptor> build_tls_acceptor(LinkCertificateResolver) override {
    return nullptr;
  }
  std::shared_ptr<LinkRuntime> build(LinkRuntimeParts) override {
    ++builds;
    return runtime;
  }
  std::shared_ptr<LinkRuntime> build_fallback(LinkTopology) override {
    ++builds;
    return std::make_shared<LinkRuntime>();
  }
  std::shared_ptr<SupervisingRuntime> runtime = std::make_shared<SupervisingRuntime>();
  int builds = 0;
};

LinkedServerEntry entry(std::string key, std::uint16_t port) {
  LinkedServerEntry e;
  e.host = key;
  e.key = std::move(key);
  e.port = port;
  return e;
}

class ServiceLinkWiringTest : public ::testing::Test {
protected:
  ServiceLinkWiringTest() {
    settings.server_fqdn = "hub.example";
    settings.display_name = "hub";
    settings.max_payload = 2048;
    settings.endpoints = {ListenerEndpoint{parse_ip_address("127.0.0.1").value(), 8888}};
    services.registry = registry;
  }

  ServiceLinkInputs inputs(bool with_operation_log) {
    ServiceLinkInputs in;
    in.executor = io.get_executor();
    in.sessions = registry;
    in.pool = &pool;
    if (with_operation_log) {
      in.operation_log = std::make_shared<OperationLog>(*operation_log.log);
    }
    in.repository = repository;
    in.builder = builder;
    in.relay_texts = [](ProtocolTextKey) { return std::optional<std::string>("text"); };
    in.shutdown = shutdown;
    return in;
  }

  std::shared_ptr<ServiceLinks> wire(bool with_operation_log, bool shares_running = true) {
    ServiceLinkInputs named = inputs(with_operation_log);
    auto wiring = wire_service_links(std::move(named), settings, services);
    auto links = testing::run_coro_beside_tasks(io, [&] { return std::move(wiring); });
    testing::run_until_this_done(io, start_service_link_dials(links));
    spawn_service_link_tasks(*links, io.get_executor(), 4, policy, *shutdown, shares_running);
    return links;
  }

  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
  asio::io_context io;
  BlockingPool pool{2};
  OpenNapRuntimeSettings settings;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  SessionServices services;
  testing::OperationLogFixture operation_log;
  std::shared_ptr<testing::ScriptedLinkConfiguration> repository =
      std::make_shared<testing::ScriptedLinkConfiguration>();
  std::shared_ptr<CountingBuilder> builder = std::make_shared<CountingBuilder>();
  std::shared_ptr<WatchValue<bool>> shutdown = std::make_shared<WatchValue<bool>>(false);
  WatchValue<LoginPolicy> policy{LoginPolicy{}};
};

// Without a runtime builder, or without an operation log (its start failed), no link
// runs, none is accepted, and the link queues are closed.
struct MissingPiece {
  bool operation_log;
  bool builder;
};

class ServiceLinkWiringWithoutLinksTest : public ServiceLinkWiringTest,
                                          public ::testing::WithParamInterface<MissingPiece> {};

TEST_P(ServiceLinkWiringWithoutLinksTest, NoLinkRunsAndTheLinkQueuesAreClosed) {
  repository->answer_enabled({entry("peer.example", 8888)});
  const std::shared_ptr<CountingBuilder> counting = builder;
  if (!GetParam().builder) {
    builder.reset();
  }
  auto links = wire(GetParam().operation_log);

  EXPECT_EQ(counting->builds, 0) << "the link start-up is not even asked";
  EXPECT_EQ(links->link_runtime, nullptr);
  EXPECT_EQ(links->link_acceptor, nullptr) << "every link opener is ended at once";
  EXPECT_EQ(links->supervisor, nullptr);
  EXPECT_TRUE(links->pending_dials.empty());
  EXPECT_FALSE(links->link_settings_applier);
  EXPECT_TRUE(lines.empty()) << lines.front();

  // A producer's first send sees the closed queue.
  ASSERT_TRUE(links->registered_accounts.has_value());
  EXPECT_FALSE(links->registered_accounts->send(RegisteredAccountChange{AccountChangeKind::NamedAccount, "alice", {}}));
  EXPECT_EQ(links->consent_observer->debug(), "LinkConsentObserver { changes: closed }");

  // The guild is wired all the same: every holder has the one guild service, which
  // relays no user yet.
  ASSERT_NE(links->guild, nullptr);
  EXPECT_EQ(services.guild, links->guild);
  EXPECT_EQ(links->guild_cell->upgrade(), links->guild);
  EXPECT_FALSE(links->guild->relay_linked_private_message("alice", "bob", "hi"));

  // The guild task, the guild identity follower, the share storage handler and the
  // lifecycle relay all end with the shutdown.
  shutdown->set(true);
  testing::run_until_this_done(io, stop_service_links(links, std::chrono::seconds(60)));
  EXPECT_TRUE(every_task_ended(io));
}

INSTANTIATE_TEST_SUITE_P(MissingPieces, ServiceLinkWiringWithoutLinksTest,
                         ::testing::Values(MissingPiece{.operation_log = true, .builder = false},
                                           MissingPiece{.operation_log = false, .builder = true}),
                         [](const auto& info) {
                           return info.param.builder ? std::string("NoOperationLog")
                                                     : std::string("NoRuntimeBuilder");
                         });

TEST_F(ServiceLinkWiringTest, ConfiguredLinksRunUntilTheShutdownAndRelaysWhileTheRuntimeLives) {
  repository->answer_enabled(
      {entry("a.example", 8888), entry("b.example", 8888), entry("a.example", 9999)});
  auto links = wire(true);

  EXPECT_EQ(builder->builds, 1);
  ASSERT_EQ(links->link_runtime, builder->runtime);
  EXPECT_EQ(builder->runtime->lifecycle_producers, 1);
  // Without a link certificate store links stay plain, with the Part's one line.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SERVER_LINKS_DEGRADED error_id=link-tls-unavailable\n"});

  // One task per key, the later row's settings for a repeated key.
  ASSERT_NE(links->supervisor, nullptr);
  std::map<std::string, std::uint16_t> running;
  for (const auto& [key, link] : links->supervisor->table.links) {
    running.emplace(key, link.settings->get().port);
  }
  EXPECT_TRUE(links->supervisor->table.active);
  EXPECT_EQ(running, (std::map<std::string, std::uint16_t>{{"a.example", 9999},
                                                           {"b.example", 8888}}));

  // A change of the linked servers runs a pass through the applier.
  ASSERT_TRUE(links->link_settings_applier);
  repository->answer_enabled({entry("b.example", 8888)});
  testing::run_until_this_done(io, links->link_settings_applier());
  EXPECT_EQ(links->supervisor->table.links.size(), 1U);
  EXPECT_TRUE(links->supervisor->table.links.contains("b.example"));

  // The consent and registered-account relays publish through a runtime of the
  // links/runtime kind, which this one is not, so their queues are closed.
  EXPECT_FALSE(links->registered_accounts->send(RegisteredAccountChange{AccountChangeKind::NamedAccount, "alice", {}}));
  EXPECT_EQ(links->consent_observer->debug(), "LinkConsentObserver { changes: closed }");

  // The shutdown stops the running links and leaves the table inactive.
  shutdown->set(true);
  testing::run_until_this_done(io, stop_service_links(links, std::chrono::seconds(60)));
  EXPECT_TRUE(links->supervisor->table.links.empty());
  EXPECT_FALSE(links->supervisor->table.active);

  // Once the runtime is gone, each relay ends at its next item.
  links->link_runtime.reset();
  builder->runtime.reset();
  (void)links->registered_accounts->send(RegisteredAccountChange{AccountChangeKind::NamedAccount, "alice", {}});
  links->consent_observer->consent_changed("alice");
  links->point_observer->balance_changed("alice");
  EXPECT_TRUE(every_task_ended(io));
}

TEST_F(ServiceLinkWiringTest, AShareStorageFailureIsReportedOnceWithItsId) {
  builder.reset(); // no server links
  auto links = wire(false);
  io.restart();
  io.poll();
  EXPECT_TRUE(lines.empty());

  links->share_storage->set(ShareStorageErrorKind::WriterStopped);
  io.restart();
  io.poll();
  links->share_storage->set(ShareStorageErrorKind::Io);
  io.restart();
  io.poll();
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_SHARE_STORAGE_FAILED "
                                            "error_id=share-storage-writer-stopped "
                                            "logins=without-shares\n"});

  shutdown->set(true);
  testing::run_until_this_done(io, stop_service_links(links, std::chrono::seconds(60)));
  EXPECT_TRUE(every_task_ended(io));
}

TEST_F(ServiceLinkWiringTest, AServiceWithoutSharesWatchesNoShareStorage) {
  // The start reported the failure already; a later change of the state is nobody's.
  builder.reset(); // no server links
  auto links = wire(false, false);
  links->share_storage->set(ShareStorageErrorKind::Io);
  io.restart();
  io.poll();
  EXPECT_TRUE(lines.empty()) << lines.front();

  shutdown->set(true);
  testing::run_until_this_done(io, stop_service_links(links, std::chrono::seconds(60)));
  EXPECT_TRUE(every_task_ended(io));
}

// The outbound links dial only once the service start has installed what their syncs
// read: wiring alone starts none.
TEST_F(ServiceLinkWiringTest, ConfiguredLinksDialOnlyOnceTheStartLetsThem) {
  repository->answer_enabled({entry("a.example", 8888)});
  auto wiring = wire_service_links(inputs(true), settings, services);
  auto links = testing::run_coro_beside_tasks(io, [&] { return std::move(wiring); });
  ASSERT_NE(links->supervisor, nullptr);
  EXPECT_TRUE(links->supervisor->table.links.empty());
  EXPECT_FALSE(links->supervisor->table.active);

  testing::run_until_this_done(io, start_service_link_dials(links));
  EXPECT_TRUE(links->supervisor->table.active);
  EXPECT_TRUE(links->supervisor->table.links.contains("a.example"));
  EXPECT_TRUE(links->pending_dials.empty());

  spawn_service_link_tasks(*links, io.get_executor(), 4, policy, *shutdown, true);
  shutdown->set(true);
  testing::run_until_this_done(io, stop_service_links(links, std::chrono::seconds(60)));
  EXPECT_TRUE(links->supervisor->table.links.empty());
}

} // namespace
} // namespace kestrum
