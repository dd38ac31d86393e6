/*
 * Covers what the administration state is made of: host name, time zone, view list and paging
 * policy. build_admin_state receives its two lookups as callables, so a test can feed it any
 * answer, and system_time_zone takes a root directory, so a scratch tree stands in for the
 * machine's own files.
 */
#include "admin/admin_state.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

TEST(AdminState, TheMachinesIdentityMustBePlainTokens) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> zone;
    std::optional<AdminBootstrapError> error;
  };
  // A missing zone and a malformed one are different errors, while the host name has one error for
  // both. White space is refused at the end as well as inside, and the non-breaking space U+00A0
  // counts as such.
  const std::vector<Case> cases{
      {"nap-host", "Europe/Berlin", std::nullopt},
      {std::nullopt, "UTC", AdminBootstrapError::HostnameUnavailable},
      {"nap-host ", "UTC", AdminBootstrapError::HostnameUnavailable},
      {"nap host", "UTC", AdminBootstrapError::HostnameUnavailable},
      {"nap\thost", "UTC", AdminBootstrapError::HostnameUnavailable},
      {"nap\u00a0host", "UTC", AdminBootstrapError::HostnameUnavailable},
      {"nap-host", std::nullopt, AdminBootstrapError::TimezoneUnavailable},
      {"nap-host", "Europe/\nBerlin", AdminBootstrapError::TimezoneInvalid},
      {"nap-host", "", AdminBootstrapError::TimezoneInvalid},
      // The host name is asked first.
      {std::nullopt, std::nullopt, AdminBootstrapError::HostnameUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + " / " + c.zone.value_or("(none)"));
    const auto built = build_admin_state(
        nullptr, [&] { return c.host; }, [&] { return c.zone; }, default_admin_bootstrap_config());
    if (c.error) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), *c.error);
    } else {
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(built->bootstrap.server_host_name, *c.host);
      EXPECT_EQ(built->bootstrap.server_time_zone, *c.zone);
      EXPECT_EQ(built->bootstrap.locale, "ja");
      EXPECT_EQ(built->bootstrap.retention_days, 90u);
      EXPECT_FALSE(built->settings_store.has_value());
    }
  }
}

TEST(AdminState, TheTimeZoneComesFromTheFileThenTheLinkThenUtc) {
  const testing::ScratchDir root;
  std::filesystem::create_directories(root.path() / "etc");
  EXPECT_EQ(system_time_zone(root.path()), "UTC");

  // Nothing exists at the link's target, so the zone has to come from the text of the link: what
  // follows zoneinfo/ is the name.
  std::filesystem::create_symlink("../usr/share/zoneinfo/Asia/Tokyo", root.path() / "etc/localtime");
  EXPECT_EQ(system_time_zone(root.path()), "Asia/Tokyo");

  // The temporary stream closes at the end of this statement, so the file is complete when it is
  // read. The link is still there, which shows that the file wins, and the newline is dropped.
  std::ofstream(root.path() / "etc/timezone") << "Europe/Paris\n";
  EXPECT_EQ(system_time_zone(root.path()), "Europe/Paris");
}

TEST(AdminState, ViewsAndListPolicyKeepTheirOrder) {
  std::vector<std::string_view> ids;
  for (const AdminView& view : admin_views()) {
    ids.push_back(view.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"operations", "online_users", "registered_users",
                                                "channels", "ban_list", "link_servers", "guild"}));
  const ListPolicy policy = default_admin_list_policy();
  // The default page size must be one of the sizes on offer.
  EXPECT_NE(std::find(policy.allowed_page_sizes.begin(), policy.allowed_page_sizes.end(),
                      policy.default_page_size),
            policy.allowed_page_sizes.end());
}

} // namespace
} // namespace kestrum
