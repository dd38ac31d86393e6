/*
 * Pins the JSON text of shell routes, the list policy and name tables, with the order of the keys
 * as part of the expectation.
 */
#include "admin/app_shell_fields.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"

namespace kestrum {
namespace {

TEST(AppShellFields, WrittenInTheirOrder) {
  EXPECT_EQ(json_to_text(std::vector<ShellRoute>{{"dashboard", "/", "nav.dashboard"},
                                                 {"users", "/users", "nav.users"}}),
            R"([{"id":"dashboard","path":"/","labelKey":"nav.dashboard"},)"
            R"({"id":"users","path":"/users","labelKey":"nav.users"}])");
  // Keys follow a set order, not the alphabet: defaultPageSize comes before allowedPageSizes.
  EXPECT_EQ(json_to_text(ListPolicy{50, {25, 50, 100}, {0, 5, 65535}, 500}),
            R"({"defaultPageSize":50,"allowedPageSizes":[25,50,100],)"
            R"("refreshIntervalsSeconds":[0,5,65535],"operationLogDisplayLimit":500})");
  // std::map sorts by key, so ja, en, de goes out as de, en, ja.
  const std::map<std::string, std::string> names{
      {"ja", "日本語"}, {"en", "English"}, {"de", "Deutsch"}};
  EXPECT_EQ(json_to_text(names), R"({"de":"Deutsch","en":"English","ja":"日本語"})");
  // An empty optional becomes null, not an empty object.
  EXPECT_EQ(json_to_text(std::optional<std::map<std::string, std::string>>()), "null");
}

} // namespace
} // namespace kestrum
