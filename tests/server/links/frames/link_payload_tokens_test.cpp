#include "links/frames/link_payload_tokens.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkPayloadTokens, DecodesEveryTokenOrNone) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string payload;
    bool utf8;
    std::optional<Texts> texts;
  };
  const std::vector<Case> cases = {
      {"empty payload is an empty list", "", true, Texts{}},
      {"empty payload under CP932 too", "", false, Texts{}},
      {"quoted token with spaces", "nick \"a b\" 3", true, Texts{"nick", "a b", "3"}},
      {"CP932 name on a CP932 link", "\x93\xFA\x96\x7B x", false, Texts{"\xE6\x97\xA5\xE6\x9C\xAC", "x"}},
      {"CP932 name on a UTF-8 link", "\x93\xFA\x96\x7B x", true, std::nullopt},
      {"UTF-8 name on a UTF-8 link", "\xE6\x97\xA5 x", true, Texts{"\xE6\x97\xA5", "x"}},
      {"second token invalid UTF-8", "ok \xC3", true, std::nullopt},
      {"second token invalid CP932", "ok \x82\x31", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_payload_tokens(c.utf8, c.payload), c.texts);
  }
}

} // namespace
} // namespace kestrum
