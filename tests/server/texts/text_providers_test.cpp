/*
 * Checks which help lines a viewer is shown, and the exact wording of fixed protocol texts,
 * terminal lines and transfer kind names. The help tests run the production visibility filter over
 * whole tables, then compare the result with a small truth table or with what the cursor yields.
 * Most English texts are compared as literals, so a change of wording fails here, while Japanese
 * is compared with the built-in table. The terminal test formats times and therefore pins the
 * process time zone before it does anything else.
 */
#include "texts/text_providers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/scoped_time_zone.hpp"
#include "server/texts/protocol_text_shorthands.hpp"

namespace kestrum {
namespace {

using V = HelpVisibility;

// The keys a viewer is shown from `table`, through the cursor's own filter.
std::vector<TextKey> visible_keys(std::span<const HelpEntry> table, const HelpViewer& viewer) {
  // Keys keep the order of the table; the check on the first key of the server help depends on
  // that.
  std::vector<TextKey> keys;
  for (const HelpEntry& entry : table) {
    if (is_help_entry_visible(entry.visibility, viewer)) {
      keys.push_back(entry.key);
    }
  }
  return keys;
}

// False has two causes: the table holds no entry of this kind, or the filter hides it. An expected
// true therefore also proves that the table has at least one such entry.
bool shows_kind(std::span<const HelpEntry> table, const HelpViewer& viewer, V kind) {
  return std::ranges::any_of(table, [&](const HelpEntry& e) {
    return e.visibility == kind && is_help_entry_visible(e.visibility, viewer);
  });
}

TEST(HelpLines, AdminHelpFollowsTheViewersLevel) {
  struct Case {
    UserLevel level;
    bool moderator_lines;
    bool admin_lines;
    bool elite_lines;
    // Unlike the three columns before it this is an exact match, not a threshold: Admin sees these
    // lines, while Elite and Console, which see everything for admins and above, do not.
    bool admin_only_lines;
  };
  const Case cases[] = {
      {UserLevel::User, false, false, false, false},
      {UserLevel::Moderator, true, false, false, false},
      {UserLevel::Admin, true, true, false, true},
      {UserLevel::Elite, true, true, true, false},
      {UserLevel::Console, true, true, true, false},
  };
  for (const Case& c : cases) {
    // All three flags are off, so the level alone decides. The later cases switch them on one at a
    // time: first for the console, second for a channel operator, third for an open topic.
    const HelpViewer viewer{c.level, false, false, false};
    const auto table = admin_help_table();
    EXPECT_EQ(shows_kind(table, viewer, V::ModeratorOrAbove), c.moderator_lines) << int(c.level);
    EXPECT_EQ(shows_kind(table, viewer, V::AdminOrAbove), c.admin_lines) << int(c.level);
    EXPECT_EQ(shows_kind(table, viewer, V::EliteOrAbove), c.elite_lines) << int(c.level);
    EXPECT_EQ(shows_kind(table, viewer, V::AdminOnly), c.admin_only_lines) << int(c.level);
  }
}

TEST(HelpLines, CursorYieldsVisibleLinesWithTheVersion) {
  const HelpViewer moderator{UserLevel::Moderator, false, false, false};
  HelpLineCursor cursor(admin_help_table(), moderator, ProtocolLanguage::English);
  const auto first = cursor.next_visible_help_line();
  ASSERT_TRUE(first.has_value());
  // Two checks are needed: the version must be present and the raw placeholder must be gone, since
  // a line could hold both.
  EXPECT_NE(first->find(server_version_string()), std::string::npos);
  EXPECT_EQ(first->find("{version}"), std::string::npos);
  EXPECT_EQ(
      cursor.next_visible_help_line(),
      std::string(lookup_protocol_text(TextKey::ADMIN_HELP_2, ProtocolLanguage::English).text()));
  // Two lines were taken above, so the loop counts what is left and the total is rest + 2. This
  // ties the cursor to the same filter the helper uses.
  std::size_t rest = 0;
  while (cursor.next_visible_help_line()) {
    ++rest;
  }
  EXPECT_EQ(rest + 2, visible_keys(admin_help_table(), moderator).size());
  // The loop has already consumed one empty result; asking again shows that a finished cursor
  // stays finished and does not start over.
  EXPECT_EQ(cursor.next_visible_help_line(), std::nullopt);

  // The console does not get the header line but does get its own line.
  const HelpViewer console{UserLevel::Console, true, false, false};
  const auto server = visible_keys(server_help_table(), console);
  EXPECT_EQ(std::ranges::find(server, TextKey::SERVER_HELP_1), server.end());
  EXPECT_NE(std::ranges::find(server, TextKey::SERVER_HELP_15), server.end());
  // A default viewer counts as an ordinary user away from the console: the reverse of the case
  // above, with the header line first and the console line absent.
  const auto user = visible_keys(server_help_table(), HelpViewer{});
  EXPECT_EQ(user.front(), TextKey::SERVER_HELP_1);
  EXPECT_EQ(std::ranges::find(user, TextKey::SERVER_HELP_15), user.end());
}

TEST(HelpLines, ChannelLinesForOperatorsAndOpenTopics) {
  struct Case {
    const char* name;
    HelpViewer viewer;
    // An operator gets the topic line even with the open topic flag off, so either condition is
    // enough for it.
    bool operator_lines;
    bool topic_line;
  };
  const Case cases[] = {
      {"member", {UserLevel::User, false, false, false}, false, false},
      {"member, open topic", {UserLevel::User, false, false, true}, false, true},
      {"channel operator", {UserLevel::User, false, true, false}, true, true},
  };
  for (const Case& c : cases) {
    const auto keys = visible_keys(channel_help_table(), c.viewer);
    EXPECT_EQ(std::ranges::find(keys, TextKey::CHANNEL_HELP_4) != keys.end(), c.operator_lines)
        << c.name;
    EXPECT_EQ(std::ranges::find(keys, TextKey::CHANNEL_HELP_32) != keys.end(), c.topic_line)
        << c.name;
  }
  // The size is pinned so that a line added or dropped shows up here. The invite alias has a text
  // key but must not be listed in the table.
  EXPECT_EQ(channel_help_table().size(), 39U);
  EXPECT_EQ(
      std::ranges::count(channel_help_table(), TextKey::CHANNEL_HELP_INVITE_ALIAS, &HelpEntry::key),
      0);
}

TEST(TextSource, FixedTextsOfOneLanguage) {
  const ProtocolTextSource english(ProtocolLanguage::English);
  EXPECT_EQ(english.unregistered_login_rejection_text(),
            "Only registered users are allowed to login");
  EXPECT_EQ(english.wrong_password_rejection_text(), "Invalid user name or password");
  EXPECT_EQ(english.invalid_speed_text(), "invalid speed");
  // Codes without a text give no value rather than a default: 0 and 4 have one, 5 does not.
  // Capitals and the final period are part of the comparison.
  EXPECT_EQ(english.channel_join_error_text(0), "Invalid channel name.");
  EXPECT_EQ(english.channel_join_error_text(4), "permission denied");
  EXPECT_EQ(english.channel_join_error_text(5), std::nullopt);
  // The two halves carry the spaces around the name: "user " + "bob" + " is not online" gives
  // "user bob is not online".
  const auto [prefix, suffix] = english.private_message_offline_texts();
  EXPECT_EQ(prefix.text(), "user ");
  EXPECT_EQ(suffix.text(), " is not online");
  const ProtocolTextSource japanese(ProtocolLanguage::Japanese);
  EXPECT_EQ(japanese.password_changed_text(),
            builtin_protocol_text(TextKey::SET_PASS_CHANGED, ProtocolLanguage::Japanese));
}

TEST(TerminalLines, AddressAndLoginTimeOrTheFallback) {
  // Login times are printed in local time, so without this second 0 could come out as another hour
  // or even as a day in 1969.
  const testing::ScopedTimeZone utc("UTC");
  // Covers an IPv4-mapped address, which is printed in its plain IPv4 form, and a missing value in
  // either column. A login time of 0 is a real time, not a missing one, and 86400 is exactly one
  // day later.
  const std::vector<TerminalRecord> terminals = {
      {parse_ip_address("::ffff:10.0.0.1"), 0},
      {parse_ip_address("2001:db8::1"), std::nullopt},
      {std::nullopt, 86400},
  };
  // The entry already present shows that lines are appended and the vector is not cleared.
  std::vector<std::string> lines{"existing"};
  multi_login_terminal_lines(terminals, ProtocolLanguage::English, "unknown", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "existing",
                       "IP address: 10.0.0.1 / Last login: 1970/01/01 00:00:00",
                       "IP address: 2001:db8::1 / Last login: unknown",
                       "IP address: unknown / Last login: 1970/01/02 00:00:00",
                   }));
}

TEST(TransferKindNames, AreTheDiagnosticWords) {
  EXPECT_EQ(transfer_kind_name(TransferKind::Download), "Download");
  EXPECT_EQ(transfer_kind_name(TransferKind::DownloadFirewall), "DownloadFirewall");
  EXPECT_EQ(transfer_kind_name(TransferKind::UploadAccepted), "UploadAccepted");
  EXPECT_EQ(transfer_kind_name(TransferKind::UploadFailed), "UploadFailed");
}

} // namespace
} // namespace kestrum
