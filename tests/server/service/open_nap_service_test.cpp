// The values the service start derives, its error texts, a start that cannot read the
// machine's host name, what a start puts into the session runtime record, and the
// inputs whose failure only degrades the start.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "accounts/reserved_names.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "accounts/vantrel_compat_settings.hpp"
#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "dyndns/detected_external_address.hpp"
#include "encoding/base64.hpp"
#include "intake/open_nap_listener_record.hpp"
#include "links/link_notifier.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "links/store/link_settings_store.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "service/console_session.hpp"
#include "service/open_nap_service.hpp"
#include "service/service_link_wiring.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/operator_notice.hpp"
#include "tls/open_nap_resolver.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/provider_certificate_set.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {
namespace {

TEST(OpenNapServiceStart, EventConcurrencyFromProcessors) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}, {64, 4}};
  for (const auto& [parallelism, concurrency] : cases) {
    EXPECT_EQ(event_concurrency_for(parallelism), concurrency) << parallelism;
  }
}

TEST(OpenNapServiceStart, SessionOutboxLimit) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t memory, sessions, frame_capacity, limit;
  };
  const Case cases[] = {
      {16 * kGiB, 1000, 65539, 4294967},  // a quarter of the memory shared out
      {16 * kGiB, 65535, 65539, 65539},   // raised to one whole frame
      {0, 1000, 65539, 65539},            // memory unknown
      {4 * kGiB, 0, 1028, kGiB},          // a limit of 0 shares as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_outbox_limit_for(c.memory, c.sessions, c.frame_capacity), c.limit)
        << c.memory << " " << c.sessions;
  }
}

TEST(OpenNapServiceStart, FrameCapacity) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(frame_capacity_for(65535), 65539U);
  EXPECT_EQ(frame_capacity_for(kMax - 4), kMax);
  const auto overflow = frame_capacity_for(kMax - 3);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(error_text(overflow.error()), "OpenNap frame capacity overflow");
}

TEST(OpenNapServiceStart, ErrorTexts) {
  using K = OpenNapStartError::Kind;
  const std::pair<OpenNapStartError, std::string> cases[] = {
      {{K::HostNameUnavailable, ""}, "OS hostname is unavailable"},
      {{K::PersistentSettings, "persistent storage failed"},
       "OpenNap persistent settings failed: persistent storage failed"},
      {{K::InvalidRuntimeConfiguration, ""}, "OpenNap runtime configuration is invalid"},
      {{K::Observability, "no log"}, "OpenNap observability startup failed: no log"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error_text(error), text);
  }
}

TEST(OpenNapServiceStart, MissingSettingsWithoutAHostNameFail) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  boost::asio::io_context io;
  OpenNapServiceInputs inputs{store.database(), root.path() / "logs", 2, root.path(),
                              [] { return std::optional<std::string>(); }};
  const std::string outcome = testing::run_coro(io, [&]() -> boost::asio::awaitable<std::string> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    co_return started ? std::string("started") : error_text(started.error());
  });
  EXPECT_EQ(outcome, "OS hostname is unavailable");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "kestrum-server"))
      << "nothing is made before the settings are read";
}

// The inputs of a service over `store` in `root` on a machine named "hub.example".
OpenNapServiceInputs hub_service_inputs(const testing::AccountDatabase& store,
                                        const testing::ScratchDir& root,
                                        BlockingPool* pool = nullptr) {
  return OpenNapServiceInputs{store.database(),
                              root.path() / "logs",
                              2,
                              root.path(),
                              [] { return std::optional<std::string>("hub.example"); },
                              pool};
}

// A loopback port nobody listens on right now, so that the started listener binds
// without touching a port in use.
std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Stored settings of a started test service: one loopback endpoint, the given ghost
// probe limit and session limit.
void store_settings(const Database& database, std::optional<std::uint64_t> probe_timeout_ms,
                    std::optional<std::uint64_t> max_sessions = std::nullopt) {
  auto settings = load_or_initialize_open_nap_settings(database, "hub.example");
  ASSERT_TRUE(settings) << error_text(settings.error());
  settings->runtime.endpoints = {
      ListenerEndpoint{parse_ip_address("127.0.0.1").value(), free_loopback_port()}};
  if (probe_timeout_ms) {
    settings->runtime.server_liveness_probe.reply_timeout_ms = *probe_timeout_ms;
  }
  if (max_sessions) {
    settings->runtime.max_sessions = *max_sessions;
  }
  auto saved = save_open_nap_settings(database, settings->revision, *settings, "test");
  ASSERT_TRUE(saved) << error_text(saved.error());
}

TEST(OpenNapServiceStart, FillsTheSessionRuntimeFromTheStoredSettings) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> probe_timeout_ms; // none: left at its default
    std::string link_sql;
    std::uint64_t ghost_probe_timeout_ms;
    LoginLinkSettings link;
  };
  const Case cases[] = {
      {"stored values",
       1234,
       "UPDATE server_link_settings SET hub_mode = 1, accept_remote_users = 0, "
       "redirect_enabled = 1 WHERE id = 1",
       1234,
       {.hub_mode = true, .accept_remote_users = false, .redirect_enabled = true}},
      {"defaults without a link settings row", std::nullopt, "DELETE FROM server_link_settings",
       5000, LoginLinkSettings{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::AccountDatabase store;
    testing::ScratchDir root;
    store_settings(store.database(), c.probe_timeout_ms);
    store.exec(c.link_sql);
    boost::asio::io_context io;
    BlockingPool pool(2);
    OpenNapServiceInputs inputs = hub_service_inputs(store, root, &pool);
    std::shared_ptr<const SessionRuntime> runtime;
    std::shared_ptr<const LinkSettingsStore> link_store;
    std::optional<std::expected<std::vector<std::string>, LoginAuthorityError>> before, after;
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      auto started = co_await start_open_nap_service(std::move(inputs));
      EXPECT_TRUE(started) << error_text(started.error());
      if (!started) {
        co_return;
      }
      runtime = started->service.session_runtime();
      link_store = started->service.link_settings();
      if (runtime && runtime->login_authority) {
        before = co_await runtime->login_authority->list_friend_accounts();
      }
      co_await begin_service_shutdown(*started);
      const bool shut_down = co_await shutdown_open_nap_service(*started);
      EXPECT_TRUE(shut_down);
      if (runtime && runtime->login_authority) {
        after = co_await runtime->login_authority->list_friend_accounts();
      }
    });
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->ghost_probe_timeout_ms, c.ghost_probe_timeout_ms);
    EXPECT_EQ(runtime->login_link_settings.read(), c.link);
    // The link settings store's watch starts on the same row.
    ASSERT_NE(link_store, nullptr);
    ASSERT_NE(link_store->watch(), nullptr);
    const LinkRuntimeSettings watched = link_store->watch()->get();
    EXPECT_EQ(login_link_settings(watched), c.link);
    // A row the store writes reaches the login's cell at once; without a row the store
    // refuses, and the cell keeps what it held.
    LinkRuntimeSettings changed = watched;
    changed.hub_mode = !changed.hub_mode;
    changed.accept_remote_users = !changed.accept_remote_users;
    changed.redirect_enabled = !changed.redirect_enabled;
    const bool stored = link_store->store_server_link_settings(changed).has_value();
    EXPECT_EQ(runtime->login_link_settings.read(), stored ? login_link_settings(changed) : c.link);

    // The authority worked until the shutdown closed it.
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(before->has_value());
    EXPECT_EQ(*after, std::unexpected(LoginAuthorityError::VerifierUnavailable));

    // The address recorder fills the authority's window only while its switch is on, and
    // an IPv4-mapped address counts as its IPv4 address.
    ASSERT_TRUE(runtime->record_minute_client_address);
    const IpAddress mapped = parse_ip_address("::ffff:192.0.2.7").value();
    const IpAddress plain = parse_ip_address("192.0.2.7").value();
    LoginRateBlockList& window = *runtime->login_authority->address_window();
    runtime->record_minute_client_address(mapped, false);
    EXPECT_FALSE(window.contains(plain, LoginRateBlockList::Clock::now()));
    runtime->record_minute_client_address(mapped, true);
    EXPECT_TRUE(window.contains(plain, LoginRateBlockList::Clock::now()));

    // A tarnid token logs in once the stored compatibility settings hold its key and
    // switch it on.
    const std::shared_ptr<const TarnidVerifier>& tarnid = runtime->login_authority->tarnid_verifier();
    ASSERT_NE(tarnid, nullptr);
    const std::string token = compute_tarnid_token("alice", "secret key").value();
    EXPECT_EQ(tarnid->check("alice", token), false);
    const auto cipher = get_or_create_application_secret(store.database());
    ASSERT_TRUE(cipher.has_value());
    const std::string sealed = encoding::encode_base64(seal_secret(*cipher, "secret key").value());
    ASSERT_TRUE(write_side_section_key(store.connection(), kVantrelCompatSection, "tarnidKey",
                                       JsonValue(sealed), "test"));
    ASSERT_TRUE(write_side_section_key(store.connection(), kVantrelCompatSection,
                                       "tarnidLoginEnabled", JsonValue(true), "test"));
    EXPECT_EQ(tarnid->check("alice", token), true);

    // The reserved names follow the live login bot name.
    ASSERT_NE(runtime->reserved_names, nullptr);
    EXPECT_TRUE(is_reserved_name(*runtime->reserved_names, "loginimbot"));
    EXPECT_TRUE(is_reserved_name(*runtime->reserved_names, "Operator"));
    EXPECT_FALSE(is_reserved_name(*runtime->reserved_names, "gatekeeper"));
    ASSERT_NE(runtime->reserved_names->login_im_bot_name, nullptr);
    replace_shared_text(*runtime->reserved_names->login_im_bot_name, "GateKeeper");
    EXPECT_TRUE(is_reserved_name(*runtime->reserved_names, "gatekeeper"));

    // One delivery service over the runtime's registry, and an empty invitation memo.
    ASSERT_NE(runtime->egress, nullptr);
    EXPECT_EQ(runtime->egress->registry_handle(), runtime->registry);
    ASSERT_NE(runtime->invitation_memo, nullptr);
    EXPECT_EQ(runtime->invitation_memo->recall("alice", 1'000'000), std::nullopt);
    // The flood limit demotes through the operators' set-level command.
    EXPECT_TRUE(runtime->set_user_level_command);
  }
}

// Lets the service's tasks run for a moment.
boost::asio::awaitable<void> settle() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(50));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(OpenNapServiceStart, LinkAndGuildSideWithoutStoredLinkedServers) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  // One session: the lifecycle queue then has 2 + 1 + 2 = 5 places (one listener, an
  // event concurrency of 1 for two processors).
  store_settings(store.database(), std::nullopt, 1);
  boost::asio::io_context io;
  BlockingPool pool(2);
  OpenNapServiceInputs inputs = hub_service_inputs(store, root, &pool);
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&lines](std::string_view line) { lines.emplace_back(line); });
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    EXPECT_TRUE(started) << error_text(started.error());
    if (!started) {
      co_return;
    }
    const OpenNapService& service = started->service;
    const ServiceLinks& links = *service.links();

    // Server links start without an operation log; with no linked server stored the start
    // says nothing of links or the guild.
    EXPECT_NE(links.link_runtime, nullptr);
    EXPECT_TRUE(links.link_settings_applier);
    EXPECT_NE(links.link_acceptor, nullptr);
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.starts_with("KESTRUM_SERVER_LINK") || line.starts_with("KESTRUM_GUILD"))
          << line;
    }
    // The link queues have their relays.
    EXPECT_EQ(links.consent_observer->debug(), "LinkConsentObserver { changes: open }");

    // One guild service, in the session services and the session runtime.
    const std::shared_ptr<GuildService> guild = service.guild_service();
    EXPECT_NE(guild, nullptr);
    if (!guild) {
      co_return;
    }
    EXPECT_EQ(service.listener_record()->services.guild, guild);
    EXPECT_EQ(service.session_runtime()->guild, guild);
    EXPECT_EQ(guild->local_identity().server_name, "hub.example");

    // Its label follows an applied change of the display name; its server name stays the
    // one the service runs under until the next start, as for the links and the clients.
    auto current = load_open_nap_settings(store.database());
    EXPECT_TRUE(current);
    if (current) {
      current->runtime.server_fqdn = "renamed.example";
      current->runtime.display_name = "renamed";
      const auto applied = apply_open_nap_settings(*service.settings_control(), current->revision,
                                                   *current, "test");
      EXPECT_TRUE(applied) << error_text(applied.error());
      co_await settle();
      EXPECT_EQ(guild->local_identity(), (GuildIdentity{"hub.example", "renamed"}));
      EXPECT_EQ(service.session_runtime()->server_name, "hub.example");
      EXPECT_EQ(announced_server_name(*service.session_runtime()), "renamed");
    }

    // Logins and logouts of the registry's sessions take places of the lifecycle queue,
    // and the lifecycle relay gives them back.
    RegistryHarness sessions;
    sessions.registry = service.session_runtime()->registry;
    const auto refused_now = [&sessions](const std::string& name) {
      const auto handle = sessions.try_login({.name = name});
      return !handle && handle.error() == SessionRegistryError::LifecycleBackpressure;
    };
    std::vector<SessionHandle> handles;
    for (int n = 0; n < 5; ++n) {
      handles.push_back(sessions.login({.name = "first" + std::to_string(n)}));
    }
    EXPECT_TRUE(refused_now("first5")) << "the five places are taken";
    co_await settle();
    (void)sessions.login({.name = "second0"});
    const auto ended = sessions.reg().end_session(handles.front(), true);
    EXPECT_TRUE(ended && *ended);
    for (int n = 1; n < 4; ++n) {
      (void)sessions.login({.name = "second" + std::to_string(n)});
    }
    EXPECT_TRUE(refused_now("second4")) << "a logout took a place too";
    co_await settle();
    EXPECT_FALSE(refused_now("third0"));

    co_await begin_service_shutdown(service);
    const bool shut_down = co_await shutdown_open_nap_service(service);
    EXPECT_TRUE(shut_down);
    EXPECT_EQ(links.consent_observer->debug(), "LinkConsentObserver { changes: closed }");
  });
  // Every task of the service ended with the shutdown (run_coro ran out of work).
}

TEST(OpenNapServiceStart, TheGreetingAnnouncesTheDisplayNameElseTheServerName) {
  struct Case {
    const char* what;
    std::string display_name;
    std::string outcome; // the announced name, or the start error's kind
  };
  const Case cases[] = {
      {"no display name", "", "hub.example"},
      {"a display name", "Hub_Lounge", "Hub_Lounge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::AccountDatabase store;
    testing::ScratchDir root;
    auto settings = load_or_initialize_open_nap_settings(store.database(), "hub.example");
    ASSERT_TRUE(settings) << error_text(settings.error());
    settings->runtime.endpoints = {
        ListenerEndpoint{parse_ip_address("127.0.0.1").value(), free_loopback_port()}};
    settings->runtime.display_name = c.display_name;
    auto saved = save_open_nap_settings(store.database(), settings->revision, *settings, "test");
    ASSERT_TRUE(saved) << error_text(saved.error());
    boost::asio::io_context io;
    OpenNapServiceInputs inputs = hub_service_inputs(store, root);
    const std::string outcome =
        testing::run_coro(io, [&]() -> boost::asio::awaitable<std::string> {
          auto started = co_await start_open_nap_service(std::move(inputs));
          if (!started) {
            co_return error_debug(started.error());
          }
          std::string name = started->service.session_runtime()->server_display_name;
          co_await begin_service_shutdown(*started);
          EXPECT_TRUE(co_await shutdown_open_nap_service(*started));
          co_return name;
        });
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A name the greeting cannot carry under the payload limit is refused and changes nothing.
TEST(OpenNapServiceStart, AnAnnouncedNameTheGreetingCannotCarryEndsTheStart) {
  SessionRuntime runtime;
  runtime.server_name = "hub.example";
  runtime.max_payload = 100;
  const auto refused =
      install_announced_name(runtime, std::string(60, 'a') + "." + std::string(60, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenNapStartError::Kind::InvalidRuntimeConfiguration);
  EXPECT_EQ(runtime.server_display_name, "");
  EXPECT_EQ(runtime.server_name, "hub.example");

  EXPECT_TRUE(install_announced_name(runtime, "Hub_Lounge"));
  EXPECT_EQ(runtime.server_display_name, "Hub_Lounge");
}

// The multi-login switch and the address-conversion word the logins read start from the
// settings and follow an apply.
TEST(OpenNapServiceStart, TheLoginSwitchesFollowAnAppliedChange) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  boost::asio::io_context io;
  OpenNapServiceInputs inputs = hub_service_inputs(store, root);
  std::vector<std::pair<bool, std::uint64_t>> seen;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    EXPECT_TRUE(started) << error_text(started.error());
    if (!started) {
      co_return;
    }
    const SessionRuntime& runtime = *started->service.session_runtime();
    seen.emplace_back(runtime.multi_login_enabled->load(), runtime.local_to_global->load());
    auto current = load_open_nap_settings(store.database());
    EXPECT_TRUE(current);
    if (current) {
      current->runtime.side.multi_login = true;
      current->runtime.local2global_moderator_only = true;
      current->runtime.local2global_external_address = Ipv4Octets{203, 0, 113, 9};
      const auto applied = apply_open_nap_settings(*started->service.settings_control(), current->revision,
                                                   *current, "test");
      EXPECT_TRUE(applied) << error_text(applied.error());
      seen.emplace_back(runtime.multi_login_enabled->load(), runtime.local_to_global->load());
    }
    co_await begin_service_shutdown(*started);
    EXPECT_TRUE(co_await shutdown_open_nap_service(*started));
  });
  const std::uint64_t converted = (std::uint64_t{1} << 32) | 0xCB007109U; // moderators only, 203.0.113.9
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::uint64_t>>{{false, 0}, {true, converted}}));
}

// Starts a service over `store` (whose settings are stored), runs `check` on the start
// result, shuts the service down and runs `after_shutdown` on it; the diagnostic lines
// written meanwhile.
std::vector<std::string>
with_start_result(const testing::AccountDatabase& store, const testing::ScratchDir& root,
                  const std::function<void(const OpenNapServiceStart&)>& check,
                  const std::function<void(const OpenNapServiceStart&)>& after_shutdown = {}) {
  boost::asio::io_context io;
  OpenNapServiceInputs inputs = hub_service_inputs(store, root);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    EXPECT_TRUE(started) << error_text(started.error());
    if (!started) {
      co_return;
    }
    check(*started);
    co_await begin_service_shutdown(*started);
    EXPECT_TRUE(co_await shutdown_open_nap_service(*started));
    if (after_shutdown) {
      after_shutdown(*started);
    }
  });
  return lines;
}

// The same with `check` run on the service.
std::vector<std::string> with_started_service(const testing::AccountDatabase& store,
                                              const testing::ScratchDir& root,
                                              const std::function<void(const OpenNapService&)>& check) {
  return with_start_result(store, root,
                           [&check](const OpenNapServiceStart& start) { check(start.service); });
}

// "Notify server bans" as the administration switches it while the server runs: the
// announcements of bans from links and from the transfer flood limit follow at once.
TEST(OpenNapServiceStart, TheServerBanNoticeFollowsTheAdministrationSwitch) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  std::vector<bool> seen;
  (void)with_started_service(store, root, [&seen](const OpenNapService& service) {
    const SessionRuntime& runtime = *service.session_runtime();
    ASSERT_TRUE(runtime.linked_ban_notice);
    ASSERT_TRUE(service.operator_notice_settings());
    seen.push_back(runtime.linked_ban_notice->load());
    service.operator_notice_settings()->set_wallop_server_bans(false);
    seen.push_back(runtime.linked_ban_notice->load());
    service.operator_notice_settings()->set_wallop_server_bans(true);
    seen.push_back(runtime.linked_ban_notice->load());
  });
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

// Inputs the start reads once and must survive broken: each row breaks one, and the
// start still completes with the row's line and fallback.
TEST(OpenNapServiceStart, BrokenInputsDegradeWithTheirLineAndFallback) {
  struct Case {
    const char* what;
    std::string sql;
    std::string line; // the whole line, or its beginning when it ends with "="
    std::function<void(const OpenNapService&)> fallback;
  };
  const std::string links_line =
      "KESTRUM_SERVER_LINKS_DEGRADED error_id=link-runtime-settings-unavailable\n";
  const auto default_links = [](const OpenNapService& service) {
    ASSERT_NE(service.link_settings(), nullptr);
    const LinkRuntimeSettings watched = service.link_settings()->watch()->get();
    EXPECT_EQ(watched, default_link_runtime_settings());
    EXPECT_EQ(watched.meta_ports, (std::vector<std::uint16_t>{8875}));
    EXPECT_EQ(service.session_runtime()->login_link_settings.read(), LoginLinkSettings{});
  };
  const std::string notices_line =
      "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED error=operator notice settings document is "
      "invalid\n";
  const auto notices_on = [](const OpenNapService& service) {
    ASSERT_NE(service.operator_notice_settings(), nullptr);
    EXPECT_TRUE(service.operator_notice_settings()->wallop_server_bans());
  };
  const auto store_notices = [](std::string_view json) {
    return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
           "VALUES ('operator_notices', 1, '" +
           std::string(json) + "', '2024-01-01T00:00:00.000Z', 'test')";
  };
  const Case cases[] = {
      {"unreadable user-id block list", "INSERT INTO user_id_deny_entries VALUES (0, X'00')",
       "KESTRUM_USER_ID_BLACKLIST_DEGRADED load error=",
       [](const OpenNapService& service) {
         ASSERT_TRUE(service.user_id_blacklist());
         const UserIdBlacklist& list = *service.user_id_blacklist();
         EXPECT_TRUE(list.entries_snapshot().empty());
         EXPECT_FALSE(list.matches("Admin"));
         // The empty list still writes to the store, and the name check sees it at once.
         ASSERT_TRUE(list.replace_all({"adm"}));
         EXPECT_TRUE(list.matches("Admin"));
         auto reloaded = UserIdBlacklist::load(service.database());
         ASSERT_TRUE(reloaded);
         EXPECT_EQ(reloaded->entries_snapshot(), std::vector<std::string>{"adm"});
       }},
      {"missing link settings row", "DELETE FROM server_link_settings", links_line, default_links},
      {"unreadable link settings row", "DROP TABLE server_link_settings", links_line,
       default_links},
      {"operator notices with a key given twice",
       store_notices(R"({"wallopServerBans":false,"wallopServerBans":false})"), notices_line,
       notices_on},
      {"operator notices as an array", store_notices("[false]"), notices_line, notices_on},
      {"operator notices with trailing text", store_notices(R"({"wallopServerBans":false} x)"),
       notices_line, notices_on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::AccountDatabase store;
    testing::ScratchDir root;
    store_settings(store.database(), std::nullopt);
    store.exec(c.sql);
    const std::vector<std::string> lines = with_started_service(store, root, c.fallback);
    const bool prefix = c.line.ends_with('=');
    const auto matching = std::ranges::count_if(lines, [&](const std::string& line) {
      return prefix ? line.starts_with(c.line) : line == c.line;
    });
    EXPECT_EQ(matching, 1) << ::testing::PrintToString(lines);
  }
}

// A start over intact inputs writes none of the degraded lines above, and keeps the
// stored link settings and operator-notice switch.
TEST(OpenNapServiceStart, IntactInputsWriteNoDegradedLine) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  store.exec("UPDATE server_link_settings SET meta_ports = '8875 8876' WHERE id = 1");
  store.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
             "VALUES ('operator_notices', 1, '{\"wallopServerBans\":false}', "
             "'2024-01-01T00:00:00.000Z', 'test')");
  const std::vector<std::string> lines = with_started_service(store, root, [](const OpenNapService& service) {
    EXPECT_EQ(service.link_settings()->watch()->get().meta_ports,
              (std::vector<std::uint16_t>{8875, 8876}));
    EXPECT_FALSE(service.operator_notice_settings()->wallop_server_bans());
  });
  for (const std::string& line : lines) {
    for (const char* degraded :
         {"KESTRUM_SERVER_LINKS_DEGRADED", "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED",
          "KESTRUM_USER_ID_BLACKLIST_DEGRADED", "KESTRUM_PASSWORD_DENYLIST_DEGRADED"}) {
      EXPECT_FALSE(line.starts_with(degraded)) << line;
    }
  }
}

// Phase-two pieces every session relies on: the user directory observes the registry
// (the registry keeps the transfer totals of departed users in it), the console user is
// online, and the console feed starts empty with room for 256 events.
TEST(OpenNapServiceStart, TheRegistryObserverTheConsoleUserAndItsFeedExistAfterTheStart) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  (void)with_started_service(store, root, [](const OpenNapService& service) {
    const auto& runtime = service.session_runtime();
    EXPECT_NE(runtime->user_directory, nullptr);
    // The start installed the directory: a second one is refused.
    const auto user_directory = std::dynamic_pointer_cast<TransferDirectory>(runtime->user_directory);
    ASSERT_NE(user_directory, nullptr);
    EXPECT_FALSE(runtime->registry->install_transfer_directory(user_directory));
    // The console user is online under its configured name, at level Console.
    const std::string console_name = service.settings_control()->cells().console_username.read();
    const auto console = runtime->registry->snapshot_by_username(nick_key(console_name));
    ASSERT_TRUE(console);
    EXPECT_EQ(console->identity.level, UserLevel::Console);
    EXPECT_EQ(console->identity.client, "Console");
    const auto& feed = service.console_channel_feed();
    ASSERT_NE(feed, nullptr);
    ASSERT_NE(service.console_session(), nullptr);
    EXPECT_EQ(service.console_session()->feed(), feed);
    EXPECT_EQ(feed->capacity(), 256U);
    EXPECT_EQ(feed->subscriber_count(), 0U);
  });
}

// An apply that renames the console user moves its session to the new name.
TEST(OpenNapServiceStart, AnAppliedConsoleNameMovesTheConsoleSession) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  (void)with_started_service(store, root, [&store](const OpenNapService& service) {
    const SessionRegistry& registry = *service.session_runtime()->registry;
    const std::string before = service.settings_control()->cells().console_username.read();
    auto current = load_open_nap_settings(store.database());
    ASSERT_TRUE(current);
    current->runtime.console_username = "HubConsole";
    const auto applied =
        apply_open_nap_settings(*service.settings_control(), current->revision, *current, "test");
    ASSERT_TRUE(applied) << error_text(applied.error());
    const auto moved = registry.snapshot_by_username(nick_key("HubConsole"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->identity.level, UserLevel::Console);
    EXPECT_EQ(moved->handle, service.console_session()->handle());
    EXPECT_FALSE(registry.is_name_taken(before));
  });
}

// What a fresh connection to `port` gets back for `sent`: the bytes up to `wanted` (fewer
// when the server closes first), and whether the server closed the connection. Waits at
// most 30 seconds.
struct Exchanged {
  std::string bytes;
  bool closed = false;
};

boost::asio::awaitable<Exchanged> exchange(std::uint16_t port, std::string sent,
                                           std::size_t wanted) {
  using namespace kestrum::race_operators;
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  if (!sent.empty()) {
    co_await asio::async_write(socket, asio::buffer(sent), asio::use_awaitable);
  }
  std::string received(wanted, '\0');
  std::size_t got = 0;
  bool closed = false;
  auto read = [&]() -> asio::awaitable<void> {
    while (got < wanted) {
      auto [error, n] = co_await socket.async_read_some(
          asio::buffer(received.data() + got, wanted - got), asio::as_tuple(asio::use_awaitable));
      got += n;
      if (error) {
        closed = error != asio::error::operation_aborted; // not the limit's cancellation
        co_return;
      }
    }
  };
  asio::steady_timer limit(executor, std::chrono::seconds(30));
  (void)co_await (read() || limit.async_wait(asio::use_awaitable));
  received.resize(got);
  co_return Exchanged{std::move(received), closed};
}

// An apply reaches the listener's live cells: switching TLS off closes the raw-hello
// route of the encrypted stream and the TLS upgrade offer to new connections, and a
// shorter login timeout is the deadline of the next connection.
TEST(OpenNapServiceStart, AnAppliedChangeReachesTheNextConnection) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  auto settings = load_or_initialize_open_nap_settings(store.database(), "hub.example");
  ASSERT_TRUE(settings) << error_text(settings.error());
  const std::uint16_t port = free_loopback_port();
  settings->runtime.endpoints = {ListenerEndpoint{parse_ip_address("127.0.0.1").value(), port}};
  settings->runtime.side.open_nap_tls = true;
  settings->runtime.max_payload = 8192;
  settings->runtime.login_timeout = SettingsDuration::from_millis(3'600'000);
  ASSERT_TRUE(save_open_nap_settings(store.database(), settings->revision, *settings, "test"));
  // A client hello of the encrypted stream (the X25519 base point as its key). Read as a
  // frame header it announces a payload of 20822 bytes, beyond the 8192 allowed.
  const std::string hello = "VQS1C" + std::string(1, '\x09') + std::string(31, '\0') +
                            std::string(16, '\x5a');
  boost::asio::io_context io;
  OpenNapServiceInputs inputs = hub_service_inputs(store, root);
  Exchanged before, after, idle;
  std::uint64_t deadline_ms = 0;
  bool offered_before = false;
  bool offered_after = true;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto started = co_await start_open_nap_service(std::move(inputs));
    EXPECT_TRUE(started) << error_text(started.error());
    if (!started) {
      co_return;
    }
    before = co_await exchange(port, hello, 5);
    // The self-signed certificate is offered once a provider set is attached, as the
    // serve body does.
    started->service.open_nap_tls()->resolver->attach_provider(
        std::make_shared<ProviderCertificateSet>());
    offered_before = tls_acceptor_if_ready(started->service.open_nap_tls()) != nullptr;
    auto current = load_open_nap_settings(store.database());
    EXPECT_TRUE(current);
    if (current) {
      current->runtime.side.open_nap_tls = false;
      current->runtime.login_timeout = SettingsDuration::from_millis(1500);
      const auto applied = apply_open_nap_settings(*started->service.settings_control(), current->revision,
                                                   *current, "test");
      EXPECT_TRUE(applied) << error_text(applied.error());
      deadline_ms = started->service.listener_record()->context.login_timeout_ms->load();
      after = co_await exchange(port, hello, 5);
      offered_after = tls_acceptor_if_ready(started->service.open_nap_tls()) != nullptr;
      // Silent until the new deadline closes it (the old one was an hour).
      idle = co_await exchange(port, "", 1);
    }
    co_await begin_service_shutdown(*started);
    EXPECT_TRUE(co_await shutdown_open_nap_service(*started));
  });
  EXPECT_EQ(before.bytes, "VQS1A") << "the server answers the hello with its own";
  EXPECT_TRUE(offered_before);
  EXPECT_FALSE(offered_after);
  EXPECT_EQ(after.bytes, "");
  EXPECT_TRUE(after.closed) << "read as a frame, the hello is too large";
  EXPECT_EQ(deadline_ms, 1500U);
  EXPECT_EQ(idle.bytes, "");
  EXPECT_TRUE(idle.closed);
}

// The start's last steps: the console session holds the finished service's runtime
// record (its pongs need it), the auxiliary stop signal is down, the link notifier has nobody to tell, the
// detected external address is the one logins read, and the backup service sits in the
// settings control's slot without having made its database (the feature is off). The
// shutdown raises the stop signal and frees the console's hold on the record.
TEST(OpenNapServiceStart, TheStartResultCarriesTheLateSlotsAndTheShutdownReleasesThem) {
  testing::AccountDatabase store;
  testing::ScratchDir root;
  store_settings(store.database(), std::nullopt);
  std::weak_ptr<ConsoleSession> console;
  const auto started = [&console, &root](const OpenNapServiceStart& start) {
    const OpenNapService& service = start.service;
    console = service.console_session();
    EXPECT_TRUE(service.console_session()->has_runtime());
    EXPECT_FALSE(start.aux_stop->get());
    EXPECT_NE(dynamic_cast<NoLinkNotifier*>(start.link_notifier.get()), nullptr);
    start.detected_external_address->reported_address->store(0xC6336407U);
    EXPECT_EQ(service.session_runtime()->detected_external_ipv4->load(), 0xC6336407U);
    EXPECT_NE(start.tls_certificate, nullptr);
    EXPECT_EQ(service.settings_control()->tls_certificate(), start.tls_certificate);
    ASSERT_NE(service.vwb_backup(), nullptr);
    EXPECT_EQ(start.backup_storage, service.settings_control()->backup_storage());
    EXPECT_EQ(start.backup_storage.get(), static_cast<BackupStorageService*>(service.vwb_backup().get()));
    EXPECT_FALSE(start.backup_storage->is_enabled());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "vwb-backup.sqlite"));
  };
  const auto stopped = [](const OpenNapServiceStart& start) {
    EXPECT_TRUE(start.aux_stop->get());
    EXPECT_FALSE(start.service.console_session()->has_runtime());
  };
  (void)with_start_result(store, root, started, stopped);
  EXPECT_TRUE(console.expired()) << "nothing keeps the console session once the start is gone";
}

} // namespace
} // namespace kestrum
