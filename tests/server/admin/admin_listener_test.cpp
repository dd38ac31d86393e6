#include "admin/admin_listener.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "server/admin/socket_address.hpp"
#include "server/persistence/account_fixture.hpp"
#include "startup/serve_options.hpp"

namespace kestrum {
namespace {

using boost::asio::ip::tcp;
using Exposure = AdminExposure;
using Id = AdminBindErrorId;
using testing::address;

constexpr std::string_view kPhc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
                                  "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

ServeOptions options_with(std::optional<std::string> admin_bind) {
  ServeOptions options;
  options.admin_bind_text = admin_bind;
  options.admin_address = address(admin_bind.value_or(std::string(kDefaultAdminAddress)));
  return options;
}

// The stored credential of a case.
enum class Credential { None, Usable, Damaged };

// The whole decision from the stored rows to the plan: the stored policy, the
// credential check of the access decision, the requested and the effective address.
TEST(AdminListener, BindingDecisionTable) {
  struct Case {
    std::string name;
    Exposure exposure;
    bool password;
    Credential credential;
    std::optional<std::string> admin_bind;
    std::string requested;
    std::string effective;
    std::optional<Id> id;
  };
  const Case cases[] = {
      {"default loopback",
       Exposure::Loopback,
       false,
       Credential::None,
       {},
       "127.0.0.1:38080",
       "127.0.0.1:38080",
       {}},
      {"lan without password falls back to loopback",
       Exposure::Lan,
       false,
       Credential::None,
       {},
       "0.0.0.0:38080",
       "127.0.0.1:38080",
       Id::NoUsableAdministrator},
      {"external without password",
       Exposure::External,
       false,
       Credential::None,
       {},
       "0.0.0.0:38080",
       "127.0.0.1:38080",
       Id::NoUsableAdministrator},
      {"external, password but no credential",
       Exposure::External,
       true,
       Credential::None,
       {},
       "0.0.0.0:38080",
       "127.0.0.1:38080",
       Id::NoUsableAdministrator},
      {"external, password but damaged credential",
       Exposure::External,
       true,
       Credential::Damaged,
       {},
       "0.0.0.0:38080",
       "127.0.0.1:38080",
       Id::NoUsableAdministrator},
      {"external with an administrator",
       Exposure::External,
       true,
       Credential::Usable,
       {},
       "0.0.0.0:38080",
       "0.0.0.0:38080",
       {}},
      {"lan with an administrator",
       Exposure::Lan,
       true,
       Credential::Usable,
       {},
       "0.0.0.0:38080",
       "0.0.0.0:38080",
       {}},
      {"loopback moves a wildcard bind", Exposure::Loopback, false, Credential::None,
       "0.0.0.0:9000", "0.0.0.0:9000", "127.0.0.1:9000", Id::ExternalPolicyRejected},
      {"loopback moves a LAN address", Exposure::Loopback, false, Credential::None,
       "192.168.1.5:9000", "192.168.1.5:9000", "127.0.0.1:9000", Id::ExternalPolicyRejected},
      {"external without password keeps a loopback bind", Exposure::External, false,
       Credential::None, "127.0.0.1:38080", "127.0.0.1:38080", "127.0.0.1:38080",
       Id::NoUsableAdministrator},
      {"no administrator outranks the move", Exposure::External, false, Credential::None,
       "0.0.0.0:9000", "0.0.0.0:9000", "127.0.0.1:9000", Id::NoUsableAdministrator},
      {"any 127 address is loopback",
       Exposure::Loopback,
       false,
       Credential::None,
       "127.8.9.10:1",
       "127.8.9.10:1",
       "127.8.9.10:1",
       {}},
      {"IPv6 loopback",
       Exposure::Loopback,
       false,
       Credential::None,
       "[::1]:38080",
       "[::1]:38080",
       "[::1]:38080",
       {}},
      {"IPv6 wildcard becomes IPv4 loopback", Exposure::Loopback, false, Credential::None,
       "[::]:38080", "[::]:38080", "127.0.0.1:38080", Id::ExternalPolicyRejected},
      {"mapped IPv4 loopback is not loopback", Exposure::Loopback, false, Credential::None,
       "[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", "127.0.0.1:80",
       Id::ExternalPolicyRejected},
      {"lan keeps an explicit bind",
       Exposure::Lan,
       true,
       Credential::Usable,
       "10.0.0.1:7000",
       "10.0.0.1:7000",
       "10.0.0.1:7000",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    testing::AccountDatabase fixture;
    std::optional<StoredAdminCredential> credential;
    if (c.credential == Credential::Usable) {
      credential = StoredAdminCredential{"admin", std::string(kPhc)};
    }
    ASSERT_TRUE(
        store_admin_access_policy(fixture.database(), c.password, c.exposure, credential, "test"))
        << c.name;
    if (c.credential == Credential::Damaged) {
      fixture.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                   "updated_by) VALUES ('admin_credentials', 1, '{\"username\":1}', 'now', 'x')");
    }

    const auto policy = load_admin_access_policy(fixture.database());
    ASSERT_TRUE(policy) << c.name;
    const auto resolution = resolve_admin_access_policy(
        fixture.database(), policy->password_configured, policy->exposure);
    ASSERT_TRUE(resolution) << c.name;
    const ServeOptions options = options_with(c.admin_bind);
    const tcp::endpoint requested = requested_admin_address(
        options.admin_address, options.admin_bind_text.has_value(), policy->exposure);
    const AdminBindPlan plan = plan_admin_bind(requested, *resolution);
    EXPECT_EQ(socket_address_text(plan.requested), c.requested) << c.name;
    EXPECT_EQ(socket_address_text(plan.effective), c.effective) << c.name;
    EXPECT_EQ(plan.error_id, c.id) << c.name;
    EXPECT_EQ(lines.size(), c.credential == Credential::Damaged ? 1u : 0u) << c.name;
  }
}

class AdminListenerBindTest : public ::testing::Test {
protected:
  boost::asio::io_context io_;
};

TEST_F(AdminListenerBindTest, BindsTheEffectiveAddressAndReportsTheRealPort) {
  const AdminBindPlan plan{address("0.0.0.0:0"), address("127.0.0.1:0"), std::nullopt};
  auto binding = bind_admin_listener(io_.get_executor(), plan);
  ASSERT_TRUE(binding) << error_text(binding.error());
  EXPECT_TRUE(binding->listener.is_open());
  EXPECT_EQ(binding->bound.address(), boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(binding->bound.port(), 0);
  EXPECT_EQ(binding->bound, binding->listener.local_endpoint());
  EXPECT_EQ(binding->requested, plan.requested);
  EXPECT_EQ(binding->error_id, std::nullopt);
  EXPECT_FALSE(binding->effective_failure.has_value());
}

// A busy port moves to a free loopback port; an earlier identifier is kept.
TEST_F(AdminListenerBindTest, ABusyAddressMovesToAFreeLoopbackPort) {
  tcp::acceptor holder(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint busy = holder.local_endpoint();

  for (const std::optional<Id> earlier :
       {std::optional<Id>(), std::optional(Id::ExternalPolicyRejected),
        std::optional(Id::NoUsableAdministrator)}) {
    const AdminBindPlan plan{address("0.0.0.0:1"), busy, earlier};
    auto binding = bind_admin_listener(io_.get_executor(), plan);
    ASSERT_TRUE(binding) << error_text(binding.error());
    EXPECT_EQ(binding->bound.address(), boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(binding->bound.port(), 0);
    EXPECT_NE(binding->bound.port(), busy.port());
    EXPECT_EQ(binding->error_id, earlier.value_or(Id::RequestedBindFailed));
    // What the operator's line names: the address that was busy, and why.
    ASSERT_TRUE(binding->effective_failure.has_value());
    EXPECT_EQ(binding->effective_failure->address, busy);
    EXPECT_EQ(binding->effective_failure->error, std::errc::address_in_use);

    const std::string bound = socket_address_text(binding->bound);
    EXPECT_EQ(admin_degraded_state_line(binding->requested, binding->bound, *binding->error_id),
              R"({"canonicalOrigin":"http://)" + bound + R"(","errorId":")" +
                  std::string(admin_bind_error_id_text(*binding->error_id)) +
                  R"(","manualRetry":true,"recoveryAddress":")" + bound +
                  R"(","requestedAddress":"0.0.0.0:1","stage":"bind-admin","state":"degraded"})");
  }
}

TEST_F(AdminListenerBindTest, AnAddressThatIsNotLocalAlsoMovesToLoopback) {
  // 192.0.2.0/24 is reserved for documentation and is not an address of this host.
  const AdminBindPlan plan{address("192.0.2.1:38080"), address("192.0.2.1:38080"), std::nullopt};
  auto binding = bind_admin_listener(io_.get_executor(), plan);
  ASSERT_TRUE(binding) << error_text(binding.error());
  EXPECT_EQ(binding->error_id, Id::RequestedBindFailed);
  EXPECT_TRUE(is_loopback_admin_address(binding->bound));
}

TEST(AdminListener, StateLines) {
  EXPECT_EQ(admin_listening_state_line(address("127.0.0.1:38080")),
            R"({"address":"127.0.0.1:38080","stage":"bind-admin","state":"listening"})");
  EXPECT_EQ(admin_listening_state_line(address("[::1]:9")),
            R"({"address":"[::1]:9","stage":"bind-admin","state":"listening"})");
  EXPECT_EQ(
      admin_degraded_state_line(address("0.0.0.0:38080"), address("127.0.0.1:38080"),
                                Id::NoUsableAdministrator),
      R"({"canonicalOrigin":"http://127.0.0.1:38080","errorId":"admin_no_usable_administrator",)"
      R"("manualRetry":true,"recoveryAddress":"127.0.0.1:38080","requestedAddress":)"
      R"("0.0.0.0:38080","stage":"bind-admin","state":"degraded"})");
}

} // namespace
} // namespace kestrum
