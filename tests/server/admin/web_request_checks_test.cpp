#include "admin/web_request_checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(WebRequestChecks, DotSegmentsAfterTheLeadingSlash) {
  const std::vector<std::pair<std::string, bool>> paths{
      {"/assets/../x", true}, {"/a.b/c", false},    {"/.", true}, {"/..", true}, {"/a/./b", true},
      {"/a/.../b", false},    {"/a/..b", false},    {"/", false}, {"", false},   {"//..//", true},
      {"../x", false},        {"/%2e%2e/x", false},
  };
  for (const auto& [path, dotted] : paths) {
    EXPECT_EQ(path_has_dot_segment(path), dotted) << path;
  }
}

TEST(WebRequestChecks, AllowedHostsIgnoreAsciiCaseOnly) {
  const std::vector<std::string> allowed{"", "Admin.Example", "ä.example"};
  EXPECT_TRUE(allowed_host_matches(allowed, "admin.example"));
  EXPECT_TRUE(allowed_host_matches(allowed, "ADMIN.EXAMPLE"));
  EXPECT_TRUE(allowed_host_matches(allowed, "ä.example"));
  EXPECT_FALSE(allowed_host_matches(allowed, "Ä.example"));
  EXPECT_FALSE(allowed_host_matches(allowed, "admin.example."));
  EXPECT_FALSE(allowed_host_matches(allowed, "")) << "an empty allowed name matches nothing";
  EXPECT_FALSE(allowed_host_matches({}, "admin.example"));
}

} // namespace
} // namespace kestrum
