#include "admin/ui_locale_document.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

TEST(UiLocaleDocument, ReadsOneLocaleAndNothingElse) {
  using testing::read_from_text;
  using testing::without_position;
  const std::vector<std::pair<std::string, std::string>> stored{
      {R"( {"locale":"ja"} )", R"(ok {"locale":"ja"})"},
      {R"(["fr"])", R"(ok {"locale":"fr"})"},
      {R"({"locale":"en","theme":"dark"})", "unknown field `theme`, expected `locale`"},
      {R"({"locale":"en","locale":"ja"})", "duplicate field `locale`"},
      {"{}", "missing field `locale`"},
      {"[]", "invalid length 0, expected struct UiLocaleDocument with 1 element"},
      {R"({"locale":null})", "invalid type: null, expected a string"},
  };
  for (const auto& [text, outcome] : stored) {
    SCOPED_TRACE(text);
    EXPECT_EQ(without_position(read_from_text<UiLocaleDocument>(text)), outcome);
  }
}

TEST(UiLocaleDocument, WellFormedLocales) {
  for (const std::string& locale :
       std::vector<std::string>{"ja", "en", "fr", "zh-Hant_TW", std::string(64, 'a')}) {
    EXPECT_TRUE(ui_locale_well_formed(locale)) << locale;
  }
  for (const std::string& locale :
       std::vector<std::string>{"", std::string(65, 'a'), "en US", "de.DE", "日本"}) {
    EXPECT_FALSE(ui_locale_well_formed(locale)) << locale;
  }
}

} // namespace
} // namespace kestrum
