// The notification-area icon's status sources: counts, halt word, locale, the
// administration page address and the exit item.

#include "startup/tray_status_sources.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include "server/service/service_over_registry.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;

// make_address throws on text that is no IP address, so a mistyped case ends the test instead of
// yielding a wrong endpoint.
ip::tcp::endpoint admin_endpoint(const char* address, unsigned short port) {
  return {ip::make_address(address), port};
}

TEST(TrayStatusSources, AdminPageAddressNamesAReachableAddress) {
  struct Case {
    const char* bound;
    unsigned short port;
    const char* text;
  };
  // A wildcard can be bound but is no address to browse to, so it becomes the loopback of its own
  // family. IPv6 addresses get brackets to keep their colons apart from the port's, and the port
  // is written out even when it is 0.
  const std::vector<Case> cases{
      {"0.0.0.0", 38080, "http://127.0.0.1:38080/"},
      {"::", 38080, "http://[::1]:38080/"},
      {"192.0.2.5", 8080, "http://192.0.2.5:8080/"},
      {"2001:db8::7", 443, "http://[2001:db8::7]:443/"},
      {"127.0.0.1", 0, "http://127.0.0.1:0/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admin_page_address_text(admin_endpoint(c.bound, c.port)), c.text) << c.bound;
  }
  // The access state's current address is the one shown, before and after a move.
  AdminAccessState access(AdminAccess{false, AdminExposure::Lan, admin_endpoint("0.0.0.0", 38080)});
  // The text is worked out from the state at each call, so after the store below the port goes
  // from 38080 to 38081 without a new object.
  EXPECT_EQ(admin_page_address(access), "http://127.0.0.1:38080/");
  access.store(AdminAccess{false, AdminExposure::Loopback, admin_endpoint("127.0.0.1", 38081)});
  EXPECT_EQ(admin_page_address(access), "http://127.0.0.1:38081/");
}

TEST(TrayStatusSources, CountsReadTheRegistryOfTheService) {
  testing::ServiceOverRegistry fixture;
  // An alias, not a copy: the logins must reach the registry that fixture.service reads.
  RegistryHarness& users = fixture.harness;
  users.login({.name = "alice", .account = test_account(1)});
  // The same name and account from a second address adds a session but no further user.
  users.login({.name = "alice", .account = test_account(1), .address = "198.51.100.8"});
  users.login({.name = "bob"});
  users.login({.name = "Console", .level = UserLevel::Console});

  // alice on two terminals is one user online; the console user is no client.
  EXPECT_EQ(online_user_count(fixture.service), 3U);
  // Both counts come to 3 by different sums: the users online are alice, bob and Console, while
  // the client sessions are alice, alice and bob.
  EXPECT_EQ(tray_client_users(fixture.service), fixture.harness.reg().client_user_count());
  EXPECT_EQ(tray_client_users(fixture.service), 3U); // alice's two terminals and bob

  // Before the service has a registry both answer 0.
  const OpenNapService bare(fixture.service.database());
  EXPECT_EQ(online_user_count(bare), 0U);
  EXPECT_EQ(tray_client_users(bare), 0U);
}

TEST(TrayStatusSources, HaltWordLocaleAndShutdownNeverFail) {
  // Code 7 has a halt word; 255 gives none, and neither does a missing source, so the caller need
  // not check for one first.
  EXPECT_EQ(tray_dynamic_dns_halt([] { return std::uint8_t{7}; }), "911");
  EXPECT_EQ(tray_dynamic_dns_halt([] { return std::uint8_t{255}; }), std::nullopt);
  EXPECT_EQ(tray_dynamic_dns_halt({}), std::nullopt);

  EXPECT_EQ(tray_admin_locale([] { return std::optional<std::string>("ja"); }), "ja");
  // A source that answers nothing and no source at all both fall back to the current interface
  // language.
  EXPECT_EQ(tray_admin_locale([] { return std::optional<std::string>(); }), current_ui_language());
  EXPECT_EQ(tray_admin_locale({}), current_ui_language());

  ShutdownWatch shutdown(false);
  tray_request_shutdown(shutdown);
  // A repeated request must do no harm: the flag stays set.
  tray_request_shutdown(shutdown);
  EXPECT_TRUE(shutdown.get());
}

TEST(TrayStatusSources, TheProvidersHoldWhatTheyRead) {
  testing::ServiceOverRegistry fixture;
  fixture.harness.login({.name = "alice", .account = test_account(1)});
  // The test keeps its own handles to the watch and the update, to change or read them behind the
  // providers' backs.
  auto shutdown = make_shutdown_watch();
  auto update = std::make_shared<AvailableUpdate>();
  // The access state is created inside this call and the test holds no other pointer to it, so the
  // address check further down works only if the providers share its ownership.
  TrayStatusProviders providers = make_tray_status_providers(TrayStatusInputs{
      fixture.service,
      std::make_shared<const AdminAccessState>(
          AdminAccess{false, AdminExposure::Loopback, admin_endpoint("::", 38080)}),
      shutdown, update, [] { return std::uint8_t{2}; }, {}});

  EXPECT_EQ(providers.online_users(), 1U);
  EXPECT_EQ(providers.client_users(), 1U);
  // The same provider answers nothing here and "2.1.0" once the release is published, which shows
  // that it reads at call time and keeps no early copy.
  EXPECT_EQ(providers.newer_release(), std::nullopt);
  publish_available_update(*update, AvailableRelease{"2.1.0", "2026-12-01", "https://x", "ab", ""});
  EXPECT_EQ(providers.newer_release(), "2.1.0");
  // The source given above returns 2, which maps to this word. The locale source was left empty,
  // hence the fallback below.
  EXPECT_EQ(providers.dynamic_dns_halt(), "badauth");
  EXPECT_EQ(providers.admin_locale(), current_ui_language());
  EXPECT_EQ(providers.admin_page_address(), "http://[::1]:38080/");
  // Goes through the shared watch, so the test's own handle sees the flag.
  providers.request_shutdown();
  EXPECT_TRUE(shutdown->get());
}

} // namespace
} // namespace kestrum
