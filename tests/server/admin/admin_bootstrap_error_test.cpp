#include "admin/admin_bootstrap_error.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(AdminBootstrapError, EachVariantHasItsFixedTexts) {
  struct Case {
    AdminBootstrapError error;
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {AdminBootstrapError::TimezoneUnavailable, "server timezone is unavailable",
       "TimezoneUnavailable"},
      {AdminBootstrapError::TimezoneInvalid, "server timezone identifier is invalid",
       "TimezoneInvalid"},
      {AdminBootstrapError::HostnameUnavailable, "server hostname is unavailable",
       "HostnameUnavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
    EXPECT_EQ(admin_bootstrap_failure_line(c.error),
              "failed to initialize administration bootstrap: " + std::string(c.text));
  }
}

} // namespace
} // namespace kestrum
