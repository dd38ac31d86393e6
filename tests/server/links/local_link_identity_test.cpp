#include "links/local_link_identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LocalLinkIdentity, ChecksEveryText) {
  struct Case {
    const char* name;
    std::string software = "KESTRUM 1.3.20";
    std::string build = "19";
    std::uint16_t number = 1;
    std::string server_name = "kestrum.example";
    std::string extra = "";
    std::optional<LocalLinkIdentityError> error{};
  };
  using E = LocalLinkIdentityError;
  const std::vector<Case> cases = {
      {.name = "plain"},
      {.name = "highest link number", .number = 65535},
      {.name = "non-ASCII server name", .server_name = "サーバー"},
      {.name = "extra text with spaces", .extra = "a b c"},
      {.name = "half-width katakana and a yen sign", .server_name = "\xef\xbd\xb1\xc2\xa5"},
      {.name = "empty server name", .server_name = "", .error = E::EmptyServerName},
      {.name = "empty software", .software = "", .error = E::EmptySoftware},
      {.name = "empty build", .build = "", .error = E::EmptyBuild},
      {.name = "space in build", .build = "1 9", .error = E::SpaceInBuild},
      {.name = "space in server name", .server_name = "kestrum example", .error = E::SpaceInServerName},
      {.name = "link number 0", .number = 0, .error = E::ZeroLinkNumber},
      {.name = "tab in software", .software = "KESTRUM\t1", .error = E::UnprintableText},
      {.name = "DEL in build", .build = "19\x7f", .error = E::UnprintableText},
      {.name = "C1 control in server name", .server_name = "k\xc2\x9b", .error = E::UnprintableText},
      {.name = "invalid UTF-8 in extra", .extra = "\xc3", .error = E::UnprintableText},
      {.name = "NUL in server name", .server_name = std::string("k\0s", 3), .error = E::UnprintableText},
      {.name = "quote in server name", .server_name = "k\"s", .error = E::QuoteInText},
      {.name = "quote in extra", .extra = "\"", .error = E::QuoteInText},
      {.name = "umlaut without CP932 form", .server_name = "m\xc3\xbcller", .error = E::NotCp932Text},
      {.name = "emoji in software", .software = "K \xf0\x9f\x98\x80", .error = E::NotCp932Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity =
        LocalLinkIdentity::create(c.software, c.build, c.number, c.server_name, c.extra);
    if (c.error) {
      ASSERT_FALSE(identity.has_value());
      EXPECT_EQ(identity.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << error_debug(identity.error());
    EXPECT_EQ(identity->software(), c.software);
    EXPECT_EQ(identity->build(), c.build);
    EXPECT_EQ(identity->link_number(), c.number);
    EXPECT_EQ(identity->server_name(), c.server_name);
    EXPECT_EQ(identity->extra(), c.extra);
  }
}

} // namespace
} // namespace kestrum
