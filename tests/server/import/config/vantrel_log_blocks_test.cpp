#include "import/config/vantrel_log_blocks.hpp"

#include <gtest/gtest.h>

#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using LogReason = ConfigKeyReason::Kind;

TEST(VantrelLogBlocks, UserModeBits) {
  const LogOutputValues base;
  struct Case {
    std::string mode;
    std::set<std::string> actions;
    std::vector<std::string> discarded;
    std::vector<std::uint32_t> state_bits;
    std::optional<LogReason> reason;
  };
  const Case cases[] = {
      {"0", {}, {}, {}, {}},
      {"9", {}, {}, {0, 3}, {}},
      {"6", {}, {"ERROR", "ANNOUNCE"}, {}, {}},
      {"528", {"KILL", "MBAN"}, {}, {}, {}},
      {"1073217520",
       {"CHANGE", "CHANNEL", "CLOAK", "FLOOD", "KILL", "LEECH", "LEVEL", "MBAN", "MBANCONN",
        "MFRIEND", "MUZZLE", "PING", "REGISTER", "SBAN", "SBANCONN", "SERVER", "VAR", "WALLOP"},
       {"PORT", "MSG", "WHOIS", "BROWSE", "MOTD", "SFRIEND", "SAMENIC"},
       {},
       {}}, // 0x3FF7FFF0
      {"-1", {}, {}, {}, LogReason::OutOfRange},
      {"524288", {}, {}, {}, LogReason::UnknownUserModeBits},
      {"1073741824", {}, {}, {}, LogReason::UnknownUserModeBits},
      {"0x10", {}, {}, {}, LogReason::NotInteger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto read = read_vantrel_log_output(ini({{"Console", "UserMode", c.mode}}), base);
    if (c.reason) {
      EXPECT_EQ(read.error(), (ConfigKeyError{{"Console", "UserMode"}, 2, {*c.reason, {}, 0}}));
      continue;
    }
    EXPECT_EQ(read.value().admin_actions, c.actions);
    EXPECT_EQ(read->discarded_tokens, c.discarded);
    EXPECT_EQ(read->discarded_state_bits, c.state_bits);
  }
  const auto logs = read_vantrel_log_output(ini({{"Log", "Search", "0"}}), base).value();
  EXPECT_TRUE(logs.login);
  EXPECT_FALSE(logs.search);
  EXPECT_TRUE(logs.transfers);
  EXPECT_EQ(read_vantrel_log_output(ini({{"Log", "Transfers", "on"}}), base).error().reason.kind,
            LogReason::Not0Or1);
}

TEST(VantrelLogBlocks, ClientBlockRules) {
  const std::string kana32 = [] {
    std::string text;
    for (int i = 0; i < 32; ++i) {
      text += "\xe3\x81\x82"; // U+3042, 3 bytes and one character
    }
    return text;
  }();
  const auto values = read_vantrel_client_blocks(ini({{"Blocked", "UseCustomMessage", "1"},
                                                      {"Blocked", "CustomMessage", "go away"},
                                                      {"Blocked", "Floodster", "1"},
                                                      {"Blocked", "CustomClient0", "Bad"},
                                                      {"Blocked", "CustomClient5", ""},
                                                      {"Blocked", "CustomClient9", kana32}}))
                          .value();
  ASSERT_EQ(values.rules.size(), 3u);
  EXPECT_EQ(values.floodster_line, 4u);
  EXPECT_EQ(values.rules[0], (ClientBlockRule{true, "floodster", ClientBlockMatchMode::Prefix,
                                              "go away", "Vantrel [Blocked] Floodster"}));
  EXPECT_EQ(values.rules[1].pattern, "Bad");
  EXPECT_EQ(values.rules[1].comment, "Vantrel [Blocked] CustomClient0");
  EXPECT_EQ(values.rules[2].pattern, kana32);

  EXPECT_EQ(
      read_vantrel_client_blocks(ini({{"Blocked", "CustomClient7", std::string(33, 'c')}})).error(),
      (ConfigKeyError{{"Blocked", "CustomClient7"}, 2, {LogReason::TooLong, {}, 0}}));
  EXPECT_EQ(
      read_vantrel_client_blocks(ini({{"Blocked", "UseCustomMessage", "3"}})).error().reason.kind,
      LogReason::OutOfRange);
  EXPECT_EQ(read_vantrel_client_blocks(
                ini({{"Blocked", "UseCustomMessage", "1"}, {"Blocked", "CustomMessage", "$x"}}))
                .error(),
            (ConfigKeyError{{"Blocked", "CustomMessage"}, 3, {LogReason::DollarSign, {}, 0}}));
  for (const auto* use : {"0", "2"}) {
    const auto ignored = read_vantrel_client_blocks(ini({{"Blocked", "UseCustomMessage", use},
                                                         {"Blocked", "CustomMessage", "$x"},
                                                         {"Blocked", "Floodster", "1"}}));
    EXPECT_EQ(ignored.value().rules.at(0).rejection_message, "") << use;
  }
}

} // namespace
} // namespace kestrum
