// The link runtime as sessions reach it: the service's link wiring builds a real runtime
// over a stored peer row, puts its ports in the session runtime's slots, and operators'
// link commands, the link list and ping-all run through them; then the channel relay with
// and without a link runtime.

#include "links/publish/session_link_ports.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_membership_events.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "guild/guild_service.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/link_runtime_builder.hpp"
#include "links/server_control_events.hpp"
#include "links/session_hooks.hpp"
#include "observability/operation_log.hpp"
#include "runtime/session_services.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/server_queries/server_query_fixture.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server_queries/link_query_events.hpp"
#include "service/service_link_wiring.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::Frames;

class SessionLinkPortsTest : public testing::ServerQueryTest {
protected:
  SessionLinkPortsTest() {
    // A loopback port held bound and not listening: a connect by hand is refused at once,
    // and no server that happens to run on this machine (on 8888, say) is dialled.
    unanswered.open(asio::ip::tcp::v4());
    unanswered.bind({asio::ip::address_v4::loopback(), 0});
    LinkedServerDefinition peer;
    peer.hostname = "peer.example";
    peer.port = unanswered.local_endpoint().port();
    peer.password = "out-pw";
    peer.remote_password = "in-pw";
    // Not dialled by the running links.
    peer.enabled = false;
    peer.lan_override_ip = "127.0.0.1";
    EXPECT_TRUE(repository->create_server(peer).has_value());

    settings.server_fqdn = "hub.example";
    settings.endpoints = {ListenerEndpoint{parse_ip_address("127.0.0.1").value(), 8888}};
    services.registry = registry;
    ServiceLinkInputs inputs;
    inputs.executor = io.get_executor();
    inputs.sessions = registry;
    inputs.pool = &pool;
    inputs.operation_log = std::make_shared<OperationLog>(*operation_log.log);
    inputs.repository = repository;
    LinkRuntimeBuilderBase base;
    base.executor = io.get_executor();
    base.pool = &pool;
    inputs.builder = std::make_shared<ServerLinkRuntimeBuilder>(std::move(base));
    inputs.relay_texts = [](ProtocolTextKey) { return std::optional<std::string>("text"); };
    links = testing::run_coro(io, [&] { return wire_service_links(inputs, settings, services); });
    install_service_link_slots(*links, runtime);
    if (auto server = std::dynamic_pointer_cast<ServerLinkRuntime>(links->link_runtime)) {
      server->connect_time_limit_ms().store(1000);
    }
  }

  testing::EventReplyRun control(const SessionHandle& who, std::uint16_t type, std::string host) {
    return run(run_server_control_event, SessionEventKind::ServerControl,
               {who, type, std::move(host)});
  }

  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
  asio::ip::tcp::socket unanswered{io};
  std::shared_ptr<const LinkedServerRepository> repository =
      std::make_shared<const LinkedServerRepository>(
          db.database(), std::make_shared<const LinkSettingsStore>(db.database()));
  testing::OperationLogFixture operation_log;
  OpenNapRuntimeSettings settings;
  SessionServices services;
  std::shared_ptr<ServiceLinks> links;
};

TEST_F(SessionLinkPortsTest, OperatorsLinkAndRemoveStoredServersThroughTheSlots) {
  ASSERT_NE(links->session_ports, nullptr);
  const SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  const SessionHandle watcher = outboxes.login({.name = "watch", .level = UserLevel::Admin});
  (void)outboxes.messages(watcher);

  const std::string peer_target =
      "peer.example:" + std::to_string(unanswered.local_endpoint().port());
  EXPECT_EQ(control(elite, 10100, "unknown.example").frames, (Frames{{404, "No such server."}}));
  EXPECT_EQ(control(elite, 10100, peer_target).frames, Frames{});
  EXPECT_EQ(outboxes.messages(watcher),
            (std::vector<Frames>{{{404, "elite requested a link to " + peer_target + "."}}}));

  EXPECT_EQ(control(elite, 10111, peer_target).frames, Frames{});
  EXPECT_EQ(outboxes.messages(watcher),
            (std::vector<Frames>{{{404, "elite removed server " + peer_target + "."}}}));
  EXPECT_FALSE(repository->find_by_address(peer_target).value().has_value());
  EXPECT_EQ(control(elite, 10111, peer_target).frames, (Frames{{404, "No such server."}}));
  // Links cannot be dropped yet: every linked server is unknown to a disconnect.
  EXPECT_EQ(control(elite, 10101, peer_target).frames, (Frames{{404, "No such server."}}));
}

TEST_F(SessionLinkPortsTest, TheListAndPingAllKnowNoLinkedServer) {
  const SessionHandle mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  EXPECT_EQ(run(run_linked_server_list_event, SessionEventKind::LinkedServerList,
                {mod, 10112, ""})
                .frames,
            (Frames{{10112, ""}}));
  EXPECT_EQ(run(run_ping_all_event, SessionEventKind::PingAll, {mod, 10120, ""}).frames,
            (Frames{{404, "ping all servers failed: no linked servers"}}));
}

// ---- The channel relay --------------------------------------------------------------------

class PortsTestRecordingGuild final : public GuildService {
public:
  void relay_channel_membership(bool joined, std::string_view name, std::uint64_t shared_files,
                                std::uint8_t /*flag*/, std::string_view channel) override {
    told.push_back(std::string(joined ? "join " : "part ") + std::string(name) + " " +
                   std::to_string(shared_files) + " " + std::string(channel));
  }
  std::vector<std::string> told;
};

TEST_F(SessionLinkPortsTest, ChannelChangesReachTheGuildWithOrWithoutLinks) {
  auto guild = std::make_shared<PortsTestRecordingGuild>();
  runtime.guild = guild;
  runtime.channel_registry = std::make_shared<ChannelRegistry>();
  const ChannelMembershipNeighbours neighbours;
  const auto relay = [&](bool joined) {
    testing::run_coro(io, [&] {
      return neighbours.broadcast_channel_to_links(runtime,
                                                   ChannelLinkBroadcast{"gone", "#chan", joined});
    });
  };

  // Through the link runtime's relay first. Nobody of that name is in the channel: a join
  // is stale, a part is told with 0 files (the user has left the registry too).
  relay(true);
  relay(false);
  EXPECT_EQ(guild->told, std::vector<std::string>{"part gone 0 #chan"});

  // Without a link runtime the guild hears of it all the same.
  install_user_update_hook(runtime, std::weak_ptr<LinkHook>());
  relay(true);
  relay(false);
  EXPECT_EQ(guild->told, (std::vector<std::string>{"part gone 0 #chan", "part gone 0 #chan"}));
}

// ---- The ports over a runtime --------------------------------------------------------------

using SessionLinkPortsRuntimeTest = testing::LinkRuntimeFixture;

TEST_F(SessionLinkPortsRuntimeTest, AFailedPrivilegedRelayIsOneLineAndAGoneRuntimeIsSilent) {
  // Room for one byte of payload: not even the first character of the text fits.
  runtime = make_runtime(testing::runtime_test_identity(), 8);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  testing::run_coro(io, [&] { return ports->broadcast_privileged_to_links(628, "\xC3\xA9"); });
  EXPECT_EQ(lines, std::vector<std::string>{"OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED "
                                            "error=PayloadTooLarge message_type=628\n"});
  EXPECT_TRUE(testing::runtime_test_received(*outbox).empty());

  lines.clear();
  runtime.reset();
  testing::run_coro(io, [&] { return ports->broadcast_privileged_to_links(627, "x"); });
  EXPECT_TRUE(testing::run_coro(io, [&] { return ports->user_offline("alice"); }));
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->request_link("peer"); }),
            LinkRequestOutcome::Unavailable);
  EXPECT_TRUE(lines.empty());
}

TEST_F(SessionLinkPortsRuntimeTest, AFailedChannelRelayIsOneLineAndAGoneRuntimeStillTellsTheGuild) {
  // The 400 fits, the 8010 after it does not: nothing goes out.
  runtime = make_runtime(testing::runtime_test_identity(), 20);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  auto guild = std::make_shared<PortsTestRecordingGuild>();
  const auto relay = [&](bool joined) {
    testing::run_coro(io, [&] {
      return ports->relay_channel_membership(joined, "alice", "#chan", true, true,
                                             std::make_shared<ChannelRegistry>(), nullptr, guild);
    });
  };
  testing::run_coro(io, [&] {
    return ports->relay_channel_membership(true, "alice", "#chan", true, true, nullptr, nullptr,
                                           nullptr);
  });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=PayloadTooLarge\n"});
  EXPECT_TRUE(testing::runtime_test_received(*outbox).empty());

  // Once the runtime is gone the ports are as no link layer: the guild still hears of a
  // part (alice is in no channel, so a join is stale), and nothing is logged.
  lines.clear();
  runtime.reset();
  relay(true);
  relay(false);
  EXPECT_EQ(guild->told, std::vector<std::string>{"part alice 0 #chan"});
  EXPECT_TRUE(lines.empty());
}

TEST_F(SessionLinkPortsRuntimeTest, APrivilegedCommandGoesOutOnceFromTheRequestersServer) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  EXPECT_TRUE(testing::run_coro(io, [&] {
    return ports->relay_privileged_command(10200, "op", "bob pw Moderator", std::nullopt);
  }));
  EXPECT_TRUE(testing::run_coro(io, [&] {
    return ports->relay_privileged_command(10200, "op", "bob pw Moderator",
                                           RemoteRequester{3, 20});
  }));
  EXPECT_EQ(testing::runtime_test_received(*outbox),
            std::vector<std::string>{"10200:op bob pw Moderator"});
}

TEST_F(SessionLinkPortsRuntimeTest, WallopsVariableCommandsAndChannelPingsReachTheLinks) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  runtime->with_publications([](ServerPublicationTable& table) {
    ASSERT_TRUE(table.install_link_publication("peer", 1,
                                               testing::runtime_test_publication("Peer", 20, 7)));
  });
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  EXPECT_TRUE(testing::run_coro(io, [&] { return ports->remote_wallop(7, "alice is level 2"); }));
  EXPECT_TRUE(testing::run_coro(io, [&] {
    return ports->send_channel_pings(ChannelPingRequest{"alice", "#chan", 0x100000005ULL});
  }));
  EXPECT_EQ(testing::runtime_test_received(*outbox),
            (std::vector<std::string>{"8015:404 7 alice is level 2", "10120:7 5 pingall alice #chan"}));
  // The ping is pending: the console's pong is announced in its channel, once.
  const auto pong = [&] {
    return runtime->pending_pings().answer("shown pingall #elsewhere 5", ProtocolLanguage::English, 7);
  };
  EXPECT_EQ(pong(), "#chan Server Pong from Peer: 2 Ms.");
  EXPECT_EQ(pong(), std::nullopt);
  // A console pinged directly ('>server ping') is pending too, under its own name: its
  // pong, relayed as it came, is measured against this server's clock.
  ports->note_console_ping(ChannelPingRequest{"alice", "#ops", 0x100000005ULL}, "PeerConsole",
                           "peer.example");
  EXPECT_EQ(runtime->pending_pings().answer("PeerConsole pingall #ops 5", ProtocolLanguage::English, 1005),
            "#ops Server Pong from peer.example: 1.000 Ms.");
  EXPECT_EQ(runtime->pending_pings().answer("PeerConsole pingall #ops 5", ProtocolLanguage::English, 1005),
            std::nullopt);

  struct VariableCase {
    std::string server;
    std::string text;
    bool utf8;
    bool taken;
    std::vector<std::string> received;
  };
  const std::vector<VariableCase> cases{
      {"peer", "1 max_clones 5", true, true, {"8033:alice 1 max_clones 5"}},
      {"PEER", "#chan max_clones", true, true, {"8033:alice #chan max_clones"}},
      {"peer", "1 \x83\x41", false, true, {"8033:alice 1 \xE3\x82\xA2"}}, // CP932 in, UTF-8 out
      {"peer", "1 \xFF", true, false, {}},                                 // not UTF-8
      {"elsewhere", "1 max_clones", true, false, {}},
  };
  for (const VariableCase& one : cases) {
    EXPECT_EQ(testing::run_coro(io, [&] {
                return ports->relay_config_command(one.server, "alice", one.text, one.utf8);
              }),
              one.taken)
        << one.server << " " << one.text;
    EXPECT_EQ(testing::runtime_test_received(*outbox), one.received) << one.text;
  }
  testing::run_coro(io, [&] { return ports->broadcast_config_command("alice", "1 stats_delay 9", true); });
  EXPECT_EQ(testing::runtime_test_received(*outbox),
            std::vector<std::string>{"8033:alice 1 stats_delay 9"});
  EXPECT_TRUE(lines.empty());
}

// The live states come from the registry: each session by its state, a dial without a
// session, the servers behind a link, the hosts' status bytes.
TEST_F(SessionLinkPortsRuntimeTest, LiveStatesOfEveryLinkAndDial) {
  auto peer = link("peer", 20, LinkSessionState::Synchronized);
  auto syncing = link("sync.example", 21, LinkSessionState::Syncing);
  auto handshaking = link("hand.example", 22, LinkSessionState::Handshaking);
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("fresh.example");
    EXPECT_TRUE(guard->open_session("fresh.example",
                                    LinkSessionStart{3, [](LinkSessionState) {},
                                                     std::make_shared<LinkOutbox>("fresh.example"),
                                                     LinkDialect::Kestrum, nullptr}));
    guard->topology().add_neighbour("dial.example");
    EXPECT_TRUE(guard->reserve_outbound("dial.example", 4));
    guard->publish_link_event_notice("Gone.Example", LinkEvent{0});
    EXPECT_TRUE(guard->topology().add_remote_server("peer", 30, "leaf.example"));
  }
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::optional<LinkLiveStates> states =
      testing::run_coro(io, [&] { return ports->link_live_states(); });
  ASSERT_TRUE(states.has_value());
  std::vector<std::string> seen;
  for (const LinkLiveEntry& entry : states->entries) {
    seen.push_back(entry.host + " " + std::to_string(static_cast<int>(entry.stage)) + " " +
                   entry.via + (entry.counts ? " counts" : "") +
                   (entry.connected_seconds ? " up" : ""));
  }
  // Only a live session knows since when its link is up.
  EXPECT_EQ(seen, (std::vector<std::string>{"fresh.example 0  up", "hand.example 1  up", "peer 2  up",
                                            "sync.example 1  up", "dial.example 0 ",
                                            "leaf.example 3 peer"}));
  EXPECT_EQ(states->reasons, (LinkEndReasons{{"gone.example", 3}}));

  runtime.reset();
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->link_live_states(); }), std::nullopt);
}

// The figures of a synchronized direct link are what it last reported of its side, as
// the user directory recorded them under that link's generation; figures recorded under
// an earlier link to the same server are not shown.
TEST_F(SessionLinkPortsRuntimeTest, LiveStatesCarryWhatEachDirectLinkLastReported) {
  auto directory = std::make_shared<NetworkUserDirectory>();
  inbound = std::make_shared<LinkInboundSink>(LinkSinkHandles{.network_users = directory},
                                              testing::runtime_test_identity(), LinkRuntimeSettings{});
  runtime = make_runtime(testing::runtime_test_identity());
  auto peer = link("peer", 20, LinkSessionState::Synchronized, 4);
  auto other = link("other.example", 21, LinkSessionState::Synchronized, 5);
  directory->set_link_route(LinkRoute{20, "peer", "", 4, kLinkRouteUtf8});
  ASSERT_EQ(directory->update_link_stats(
                20, 4, {.users = 90, .files = 123456, .bytes = 987654321012, .third = 100, .flag = 1}),
            1);
  directory->set_link_route(LinkRoute{21, "other.example", "", 3, kLinkRouteUtf8});
  ASSERT_EQ(directory->update_link_stats(21, 3, {.users = 7, .files = 8, .bytes = 9}), 1);

  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::optional<LinkLiveStates> states =
      testing::run_coro(io, [&] { return ports->link_live_states(); });
  ASSERT_TRUE(states.has_value());
  std::map<std::string, std::optional<LinkLiveCounts>> counts;
  for (const LinkLiveEntry& entry : states->entries) {
    counts.emplace(entry.host, entry.counts);
  }
  EXPECT_EQ(counts, (std::map<std::string, std::optional<LinkLiveCounts>>{
                        {"other.example", std::nullopt},
                        {"peer", LinkLiveCounts{90, 123456, 987654321012}}}));

  // The link list's users and files of each server id are the same figures: a server
  // behind another, an unknown id and an earlier link's figures read 0 and 0.
  {
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->topology().add_remote_server("peer", 30, "leaf.example"));
  }
  using Counts = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::map<std::int32_t, Counts> expected{
      {20, std::pair<std::uint32_t, std::uint32_t>{90, 123456}},
      {21, std::pair<std::uint32_t, std::uint32_t>{0, 0}},
      {30, std::pair<std::uint32_t, std::uint32_t>{0, 0}},
      {99, std::pair<std::uint32_t, std::uint32_t>{0, 0}},
  };
  for (const auto& [id, shown] : expected) {
    EXPECT_EQ(ports->link_share_counts(id), shown) << id;
  }
  runtime.reset();
  EXPECT_EQ(ports->link_share_counts(20), std::nullopt) << "a gone runtime reads nothing";
}

TEST_F(SessionLinkPortsRuntimeTest, AWallopThatDoesNotFitIsOneLineNamingItsCategory) {
  runtime = make_runtime(testing::runtime_test_identity(), 16);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  EXPECT_FALSE(testing::run_coro(io, [&] { return ports->remote_wallop(22, std::string(40, 'w')); }));
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_REMOTE_WALLOP_DEGRADED category=22\n"});
  EXPECT_TRUE(testing::runtime_test_received(*outbox).empty());

  lines.clear();
  runtime.reset();
  EXPECT_FALSE(testing::run_coro(io, [&] { return ports->remote_wallop(22, "w"); }));
  EXPECT_FALSE(testing::run_coro(io, [&] {
    return ports->send_channel_pings(ChannelPingRequest{"alice", "#chan", 5});
  }));
  EXPECT_FALSE(testing::run_coro(io, [&] {
    return ports->relay_config_command("peer", "alice", "1 max_clones", true);
  }));
  EXPECT_TRUE(lines.empty()) << "a gone runtime is as no link layer";
}

} // namespace
} // namespace kestrum
