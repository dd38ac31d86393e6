#include "protocol/extension/xkp_settings_keys.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(XkpSettingsKeys, RequestedKeys) {
  using Keys = std::optional<std::vector<std::string>>;
  struct Case {
    const char* payload;
    Keys keys;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"chat.im.max_bytes", Keys{{"chat.im.max_bytes"}}},
      // Duplicates, capitals and unknown keys: the first stays, capitals are skipped,
      // unknown lower-case keys are kept for an "unknown" answer.
      {"chat.im.max_bytes chat.im.max_bytes Chat.Im no.such_key",
       Keys{{"chat.im.max_bytes", "no.such_key"}}},
      {"a  b ", Keys{{"a", "b"}}},
      {"a-b \t \xe3\x81\x82", Keys{std::vector<std::string>{}}},
      {" ", Keys{std::vector<std::string>{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_xkp_settings_keys(c.payload), c.keys) << '"' << c.payload << '"';
  }
}

} // namespace
} // namespace kestrum::protocol
