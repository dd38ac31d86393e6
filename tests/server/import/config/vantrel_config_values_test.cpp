#include "import/config/vantrel_config_values.hpp"
#include "import/readers/vantrel_source_items.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using ValueReasonKind = ConfigKeyReason::Kind;

IniDocument share_document(std::string_view value) {
  return IniDocument::parse("[Share]\r\nSearchDomShare=" + std::string(value) + "\r\n").value();
}

TEST(VantrelConfigValues, ShareLimitKeys) {
  EXPECT_EQ(read_share_limit_key(share_document("0"), "SearchDomShare", 9).value(), std::nullopt);
  EXPECT_EQ(read_share_limit_key(share_document("12"), "searchdomshare", 9).value(), 12u);
  // The configuration's integers carry no sign but "-".
  EXPECT_EQ(read_share_limit_key(share_document("+12"), "SearchDomShare", 9).error().reason.kind,
            ValueReasonKind::NotInteger);
  EXPECT_EQ(read_share_limit_key(share_document("1"), "SearchSearchBlockShare", 9).value(), 9u);
  const auto negative = read_share_limit_key(share_document("-1"), "SearchDomShare", 9);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), (ConfigKeyError{{"Share", "SearchDomShare"}, 2, {ValueReasonKind::OutOfRange, {}, 0}}));
  const auto text = read_share_limit_key(share_document("12x"), "SearchDomShare", 9);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().reason.kind, ValueReasonKind::NotInteger);
}

TEST(VantrelConfigValues, NumbersAtTheirLimits) {
  const ConfigKeyName key{"Server", "Port"};
  const auto entry = [](std::string value) { return IniEntry{"Port", std::move(value), 7}; };
  struct NumberCase {
    std::string value;
    std::optional<ValueReasonKind> below_1024, port, level;
  };
  const auto ok = std::optional<ValueReasonKind>{};
  const auto range = std::optional<ValueReasonKind>{ValueReasonKind::OutOfRange};
  const auto integer = std::optional<ValueReasonKind>{ValueReasonKind::NotInteger};
  const NumberCase cases[] = {
      {"0", ok, range, range},          {"1", ok, ok, ok},           {"15", ok, ok, ok},
      {"16", ok, ok, range},            {"1023", ok, ok, range},     {"1024", range, ok, range},
      {"65535", range, ok, range},      {"65536", range, range, range}, {"-1", range, range, range},
      {"+", integer, integer, integer}, {"+1", integer, integer, integer},
      {"1 2", integer, integer, integer},
      {"9223372036854775808", integer, integer, integer},
  };
  const auto reason = [](const auto& result) {
    return result ? std::optional<ValueReasonKind>{} : std::optional(result.error().reason.kind);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(reason(read_number_below_1024(key, entry(c.value))), c.below_1024);
    EXPECT_EQ(reason(read_port_number(key, entry(c.value))), c.port);
    EXPECT_EQ(reason(read_level_1_to_15(key, entry(c.value))), c.level);
  }
  EXPECT_EQ(read_port_number(key, entry("0")).error().line, 7u);
}

TEST(VantrelConfigValues, PlainText) {
  const ConfigKeyName key{"Server", "Name"};
  EXPECT_EQ(read_plain_text_value(key, {"Name", "caf\xc3\xa9 \xe3\x81\x82", 3}).value(), "caf\xc3\xa9 \xe3\x81\x82");
  for (const auto* value : {"a\tb", "a\x7f", "a\xc2\x85"}) {
    const auto text = read_plain_text_value(key, {"Name", value, 3});
    ASSERT_FALSE(text.has_value()) << value;
    EXPECT_EQ(text.error().reason.kind, ValueReasonKind::ControlCharacter);
  }
}

TEST(VantrelConfigValues, ChannelChoice) {
  std::vector<ImportedChannel> channels(3);
  channels[0].name = "#music";
  channels[1].name = "#Chat";
  channels[2].name = "#other";
  using Choice = std::set<std::string, std::less<>>;
  const auto kept = filter_selected_channels(Choice{"#Music", "#chat"}, channels);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].name, "#music");
  EXPECT_EQ((*kept)[1].name, "#Chat");
  EXPECT_EQ(filter_selected_channels(std::nullopt, channels).value().size(), 3u);
  const std::string long_name(33, 'c');
  EXPECT_EQ(filter_selected_channels(Choice{long_name}, channels).error(),
            (ImportItemError{ImportItemError::Kind::UnknownChannel, long_name}));
  EXPECT_EQ(filter_selected_channels(Choice{"#b-none", "#a-none"}, channels).error().name, "#a-none");
}

} // namespace
} // namespace kestrum
