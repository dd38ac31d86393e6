#include "import/config/vantrel_access_sections.hpp"

#include <gtest/gtest.h>

#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using AccessReason = ConfigKeyReason::Kind;

TEST(VantrelAccessSections, Consent) {
  const auto base = vantrel_fixture::plain_base();
  const auto three =
      read_vantrel_consent_settings(ini({{"NewReport", "Attest_Cnt", "3"}}), base, false).value();
  EXPECT_TRUE(three.consent.mistype_ban_enabled);
  EXPECT_EQ(three.consent.mistype_ban_attempts, 3u);
  EXPECT_EQ(three.consent.mistype_ban_hours, 24u);
  EXPECT_EQ(three.mistype_key, 2u);
  EXPECT_FALSE(three.consent.enabled);
  const auto off = read_vantrel_consent_settings(
                       ini({{"NewReport", "Attest_Cnt", "0"}, {"NewReport", "Attest_Write", "0"}}),
                       base, std::nullopt)
                       .value();
  EXPECT_FALSE(off.consent.mistype_ban_enabled);
  EXPECT_EQ(off.consent.mistype_ban_attempts, base.settings.consent.mistype_ban_attempts);
  EXPECT_FALSE(off.consent.chat_block);
  EXPECT_EQ(off.consent.enabled, base.settings.consent.enabled);
  for (const auto& [line, reason] :
       {std::pair{IniLine{"NewReport", "Attest_Day", "0"}, AccessReason::OutOfRange},
        std::pair{IniLine{"NewReport", "Attest_Cnt", "65536"}, AccessReason::OutOfRange},
        std::pair{IniLine{"NewReport", "Attest_Enable", "2"}, AccessReason::Not0Or1}}) {
    EXPECT_EQ(read_vantrel_consent_settings(ini({line}), base, std::nullopt).error(),
              (ConfigKeyError{{"NewReport", line.key}, 2, {reason, {}, 0}}));
  }
}

TEST(VantrelAccessSections, Blocks) {
  const auto base = vantrel_fixture::plain_base();
  const auto values = read_vantrel_block_settings(ini({{"Other5", "BlockIdName", "spam"},
                                                       {"Other6", "BlockPassword", "a  b a"},
                                                       {"Other6", "BlockPasswordLength", "255"}}),
                                                  base)
                          .value();
  EXPECT_EQ(values.user_id_fragments, (std::vector<std::string>{"spam"}));
  EXPECT_EQ(values.password_entries, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values.password_minimum_length, 255u);
  EXPECT_EQ(values.password_length_key, 5u);
  EXPECT_TRUE(read_vantrel_block_settings(ini({{"Other5", "BlockIdName", ""}}), base)
                  .value()
                  .user_id_fragments.empty());
  struct Case {
    IniLine line;
    AccessReason reason;
  };
  const Case cases[] = {
      {{"Other5", "BlockIdName", "a b"}, AccessReason::Separator},
      {{"Other5", "BlockIdName", "a,b"}, AccessReason::Separator},
      {{"Other5", "BlockIdName",
        "a\xe3\x80\x80"
        "b"},
       AccessReason::Separator},
      {{"Other6", "BlockPasswordLength", "0"}, AccessReason::OutOfRange},
      {{"Other6", "BlockPasswordLength", "256"}, AccessReason::OutOfRange},
      {{"Other6", "BlockPasswordLengthEnable", "x"}, AccessReason::Not0Or1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value);
    EXPECT_EQ(read_vantrel_block_settings(ini({c.line}), base).error(),
              (ConfigKeyError{{c.line.section, c.line.key}, 2, {c.reason, {}, 0}}));
  }
}

TEST(VantrelAccessSections, MatchableRedirectEntries) {
  for (const auto* text : {"host:8888", "a:b:1", "h:65535", "ho-st.example:1"}) {
    EXPECT_TRUE(is_matchable_redirect_entry(text)) << text;
  }
  for (const auto* text :
       {"Host:8888", "host:08888", "host:", ":8888", "host:70000", "host", "host:0", "host:8x"}) {
    EXPECT_FALSE(is_matchable_redirect_entry(text)) << text;
  }
}

TEST(VantrelAccessSections, Redirects) {
  const std::vector<std::uint16_t> ports{8888};
  const auto links = default_link_runtime_settings();
  const auto read = [&](const std::vector<IniLine>& lines, bool report_enabled = false) {
    return read_vantrel_redirect_settings(ini(lines), ports, 1228, report_enabled, links);
  };
  const auto values = read({{"Other2", "EnableRedirect", "1"},
                            {"Other2", "RedirectPort", "8875 8875 9000"},
                            {"Other2", "RedirectedServer", "a:8888 b:7777"},
                            {"Other2", "RedirectedServerCheckList", "1 0"}})
                          .value();
  EXPECT_TRUE(values.redirect_enabled);
  EXPECT_EQ(values.redirect_ports, (std::vector<std::uint16_t>{8875, 9000}));
  EXPECT_EQ(values.redirect_entries,
            (std::vector<RedirectEntry>{{"a:8888", true}, {"b:7777", false}}));
  EXPECT_EQ(read({{"Other2", "RedirectPort", "8888"}}).value().redirect_ports,
            (std::vector<std::uint16_t>{8888}));

  struct Case {
    std::vector<IniLine> lines;
    ConfigKeyError error;
  };
  const Case cases[] = {
      {{{"Other2", "RedirectPort", "0"}},
       {{"Other2", "RedirectPort"}, 2, {AccessReason::OutOfRange, {}, 0}}},
      {{{"Other2", "RedirectPort", "+1"}},
       {{"Other2", "RedirectPort"}, 2, {AccessReason::NotInteger, {}, 0}}},
      {{{"Other2", "RedirectPort", "\"1\""}},
       {{"Other2", "RedirectPort"}, 2, {AccessReason::DoubleQuote, {}, 0}}},
      {{{"Other2", "EnableRedirect", "1"}, {"Other2", "RedirectPort", "9000 8888"}},
       {{"Other2", "RedirectPort"}, 3, {AccessReason::ConflictsWith, {"Server", "Ports"}, 0}}},
      {{{"Other2", "RedirectedServer", "a:1 b:2"}, {"Other2", "RedirectedServerCheckList", "1"}},
       {{"Other2", "RedirectedServerCheckList"},
        3,
        {AccessReason::ItemCountDiffersFrom, {"Other2", "RedirectedServer"}, 0}}},
      {{{"Other2", "RedirectedServer", "a:1 b:2"}, {"Other2", "RedirectedServerCheckList", "1 x"}},
       {{"Other2", "RedirectedServerCheckList"}, 3, {AccessReason::ItemNot0Or1, {}, 2}}},
      {{{"Other2", "RedirectedServer", "a:1 B:2"}},
       {{"Other2", "RedirectedServer"}, 2, {AccessReason::UnmatchableRedirectEntry, {}, 2}}},
      {{{"Other2", "RedirectedServerCheckList", "0 2"}},
       {{"Other2", "RedirectedServerCheckList"}, 2, {AccessReason::ItemNot0Or1, {}, 2}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read(cases[i].lines).error(), cases[i].error);
  }
  // The report's port counts only while the report is on; the base redirect port 8875
  // is what conflicts when the file names none.
  const auto report = read_vantrel_redirect_settings(ini({{"Other2", "EnableRedirect", "1"}}),
                                                     ports, 8875, true, links);
  EXPECT_EQ(report.error(),
            (ConfigKeyError{{"Other2", "RedirectPort"},
                            std::nullopt,
                            {AccessReason::ConflictsWith, {"NewReport", "Port"}, 0}}));
  EXPECT_TRUE(read_vantrel_redirect_settings(ini({{"Other2", "EnableRedirect", "1"}}), ports, 8875,
                                             false, links)
                  .has_value());
}

} // namespace
} // namespace kestrum
