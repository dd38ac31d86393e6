/*
 * Checks the functions that turn a text key, a language and arguments into finished server
 * messages. Expected values are either spelled out, which pins the wording, or looked up again
 * through fixed_text and message_text, which pins just the choice of key and arguments. Three
 * outcomes recur: lossy builders put "?" for what CP932 cannot hold, strict ones return nullopt,
 * and the frame builders return an error, an empty optional or a frame. Overrides go into a table
 * shared by the process, so a test installs one through ScopedOverride and drops it before
 * built-in wording is expected again.
 */
#include "texts/message_builders.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/session_text.hpp"
#include "server/texts/protocol_text_shorthands.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

constexpr ProtocolLanguage kEnglish = ProtocolLanguage::English;
constexpr ProtocolLanguage kJapanese = ProtocolLanguage::Japanese;

// Installs one override for the scope of a test.
class ScopedOverride {
public:
  // Builds a table holding this one text and installs it, replacing whatever table was there.
  ScopedOverride(TextKey key, std::string text) {
    auto table = std::make_shared<ProtocolTextOverrides>();
    table->set(key, std::move(text));
    install_protocol_text_overrides(std::move(table));
  }
  // Goes back to no table and not to an earlier one, so two of these must not be nested: the end
  // of the inner one would also remove the outer override.
  ~ScopedOverride() { install_protocol_text_overrides(nullptr); }
  // A copy would clear the table at its own end, while the first object was still in scope.
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
};

TEST(MessageBuilders, BanNoticePicksTimedOrUntimed) {
  // A duration of 0 selects the text without a time.
  EXPECT_EQ(render_ban_notice(kEnglish, "op", "bob", "spam", 0),
            message_text(TextKey::BAN_ADDED, kEnglish,
                         {{"actor", "op"}, {"target", "bob"}, {"reason", "spam"}}));
  // 90061 s = 86400 + 3600 + 60 + 1, one of each unit, so a slip in any of the divisions shows up.
  const std::string timed = render_ban_notice(kEnglish, "op", "bob", "spam", 90061);
  EXPECT_EQ(timed, "<op> banned bob for 1d 1h 1m 1s: spam");
}

TEST(MessageBuilders, StrictFillGivesUpOnTemplatesItCannotFill) {
  EXPECT_EQ(render_user_ip_report(kEnglish, "alice", "192.0.2.1", true),
            "IP for alice is 192.0.2.1");
  struct Case {
    const char* name;
    std::string_view override_text;
    std::optional<std::string> expected;
  };
  // A strict template must hold its placeholders once each, in the built-in order, with no other
  // brace anywhere. Free wording around them is accepted, as the last case shows.
  const Case cases[] = {
      {"placeholders swapped", "{ip} belongs to {name}", std::nullopt},
      {"placeholder repeated", "{name} {ip} {name}", std::nullopt},
      {"placeholder missing", "{name} only", std::nullopt},
      {"other brace before", "{x} {name} {ip}", std::nullopt},
      {"other brace after", "{name} {ip} }", std::nullopt},
      {"reworded, same order", "<{name}> at <{ip}>", "<alice> at <192.0.2.1>"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so an override is gone before the next case installs its
    // own.
    const ScopedOverride installed(TextKey::USER_IP_REPORT, std::string(c.override_text));
    EXPECT_EQ(render_user_ip_report(kEnglish, "alice", "192.0.2.1", true), c.expected) << c.name;
  }
  {
    // A repeated placeholder is refused even where the text has just one argument.
    const ScopedOverride installed(TextKey::CHANNEL_LIMIT_CURRENT, "{limit} of {limit}");
    EXPECT_EQ(render_channel_limit_current(kEnglish, 20, true), std::nullopt);
  }
  // The block above has ended its override, so the built-in wording is back.
  EXPECT_EQ(render_channel_limit_current(kEnglish, 20, true), "channel limit is 20");
  // A value holding braces is inserted as it is, never scanned.
  EXPECT_EQ(render_server_ping_sent(kEnglish, "{ip}", true).has_value(), true);
}

TEST(MessageBuilders, StrictAndLossyPayloadsInCp932) {
  const std::string emoji_channel = "#chat\xF0\x9F\x98\x80";
  // The last argument selects UTF-8. The same channel name is refused for CP932 and accepted for
  // UTF-8, so the emoji alone causes the nullopt.
  EXPECT_EQ(render_channel_invite_notice(kEnglish, "bob", emoji_channel, false), std::nullopt);
  EXPECT_TRUE(render_channel_invite_notice(kEnglish, "bob", emoji_channel, true).has_value());
  // The kick notice is lossy: the four emoji bytes become a single "?", and no lead byte of them
  // is left behind.
  const std::string lossy = render_channel_kick_notice(kEnglish, "op", "bob", emoji_channel, "bye", false);
  EXPECT_NE(lossy.find("#chat?"), std::string::npos);
  EXPECT_EQ(lossy.find("\xF0"), std::string::npos);
  // The Japanese text itself is CP932 bytes in a CP932 session.
  EXPECT_EQ(
      render_user_not_online(kJapanese, "bob", false),
      protocol::encode_session_text(
          false,
          std::string(
              lookup_protocol_text(TextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX, kJapanese).text()) +
              "bob" +
              std::string(lookup_protocol_text(TextKey::PRIVATE_MESSAGE_OFFLINE_SUFFIX, kJapanese)
                              .text())));
}

TEST(MessageBuilders, CompositeTexts) {
  struct Case {
    // Both strings are rendered while the table is being initialised, before the loop compares any
    // of them.
    const char* name;
    std::string actual;
    std::string expected;
  };
  // Number style belongs to the message: sizes group with commas (1,234,567), the private pong
  // with full stops (1.234.567), and the wallop pong does not group.
  const Case cases[] = {
      {"user not online", render_user_not_online(kEnglish, "bob", true), "user bob is not online"},
      {"unknown chat command", render_unknown_command(kEnglish, "foo", 0, true),
       "Unknown command \"foo" + fixed_text(TextKey::UNKNOWN_COMMAND_SUFFIX, kEnglish)},
      {"unknown admin command in Japanese", render_unknown_command(kJapanese, "foo", 1, true),
       "\"foo\"は不明なコマンドです。\">admin help\"でコマンド一覧が見れます。"},
      {"unknown server command", render_unknown_command(kEnglish, "x", 2, true),
       "Unknown command \"x" + fixed_text(TextKey::UNKNOWN_SERVER_COMMAND_SUFFIX, kEnglish)},
      {"whois size style 0", render_whois_shared_size(kEnglish, 1234567, 0, false),
       "\r\n Size      : 1,234,567 MB"},
      {"whois size style 1", render_whois_shared_size(kEnglish, 5, 1, true),
       "\r\n共有サイズ\t\t: 5 MB"},
      {"whois size style 2 labelled", render_whois_shared_size(kEnglish, 0, 2, true),
       "\r\n" + fixed_text(TextKey::WHOIS_SHARED_SIZE, kEnglish) + "\t\t: 0 MB"},
      {"whois size style 2", render_whois_shared_size(kEnglish, 1234567, 2, false),
       "\r\nShared Size: 1,234,567 MB"},
      {"muzzle with reason", render_muzzle_notice(kEnglish, "op", "bob", true, "flood"),
       message_text(TextKey::MUZZLE, kEnglish, {{"actor", "op"}, {"target", "bob"}}) + " : flood"},
      {"unmuzzle without reason", render_muzzle_notice(kEnglish, "op", "bob", false, ""),
       message_text(TextKey::UNMUZZLE, kEnglish, {{"actor", "op"}, {"target", "bob"}})},
      {"software row", render_software_stats_row(12, "WinMX", true), "12        \t WinMX"},
      {"passwords reset: one star per byte",
       *render_server_passwords_reset(kEnglish, "s3cr\xC3\xA9", true),
       "All server passwords reset to '******'"},
      {"linked server line", render_linked_server_line(kEnglish, {"hub", "root", 7, 10, 20}, true),
       "hub (->root)\t   id=7, users=10/20"},
      {"linked server line without id",
       render_linked_server_line(kEnglish, {"hub", std::nullopt, std::nullopt, 1, 2}, true),
       "hub\t   users=1/2"},
      {"share refusal with server",
       render_share_requirement_refusal(kEnglish, TextKey::POINT_SHARE_OPERATION_SEARCH, "srv",
                                        {1, 5, 0, 0, 0}, true),
       "<srv> " +
           message_text(TextKey::POINT_SHARE_BLOCKED_FILES, kEnglish,
                        {{"operation", fixed_text(TextKey::POINT_SHARE_OPERATION_SEARCH, kEnglish)},
                         {"shared_files", "1"},
                         {"required_files", "5"}})},
      {"pong grouped", render_pong_private(kEnglish, "h", 1234567, true),
       message_text(TextKey::PING_ALL_PONG_PRIVATE, kEnglish,
                    {{"hostname", "h"}, {"elapsed_ms", "1.234.567"}})},
      {"pong wallop plain", render_pong_wallop(kEnglish, "h", 1234567),
       message_text(TextKey::PING_ALL_PONG_WALLOP, kEnglish,
                    {{"hostname", "h"}, {"elapsed_ms", "1234567"}})},
      {"whois login count", render_whois_login_count(kEnglish, 3),
       "\r\n" + message_text(TextKey::WHOIS_LOGIN_COUNT, kEnglish, {{"count", "3"}})},
      {"negative credit", *render_points_refusal(kEnglish, -5, 1, true),
       message_text(TextKey::POINT_FIREWALL_DOWNLOAD_REFUSED, kEnglish, {{"credit", "-5"}})},
      {"min share size in MiB", *render_min_share_size(kEnglish, 3U << 20, (1U << 20) - 1, true),
       message_text(TextKey::MIN_SHARE_SIZE, kEnglish, {{"required", "3"}, {"actual", "0"}})},
  };
  // Other rules the rows keep: "s3cr" and a two-byte letter make 6 stars, since bytes are counted
  // and not characters. A linked server without a parent or an id drops that part altogether.
  // Share sizes in bytes are divided down to MiB, so 3 << 20 gives 3 and (1 << 20) - 1 gives 0.
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(MessageBuilders, ChoicesByFlagAndIndex) {
  struct Case {
    const char* name;
    std::string actual;
    TextKey key;
  };
  // Expected texts come from the same lookup, so these cases fix which key an index or flag
  // selects and stay valid when the wording changes.
  const auto text = [](TextKey key) { return fixed_text(key, kEnglish); };
  // The index maps to a key in a fixed order that callers rely on: 0 for "not muzzled" selects
  // UNMUZZLE1 and 1 selects MUZZLE1.
  const Case cases[] = {
      {"not muzzled 0", render_not_muzzled(kEnglish, 0, true), TextKey::UNMUZZLE1},
      {"not muzzled 1", render_not_muzzled(kEnglish, 1, true), TextKey::MUZZLE1},
      {"cloak state 0", render_cloak_state_error(kEnglish, 0, true), TextKey::ERRUNCLOAK},
      {"cloak state 1", render_cloak_state_error(kEnglish, 1, true), TextKey::ERRCLOAKED},
      {"share note 0", render_blocked_share_note(kEnglish, 0, true),
       TextKey::BLOCKED_SHARE_USERS_NOTE},
      {"share note 1", render_blocked_share_note(kEnglish, 1, true),
       TextKey::BLOCKED_SHARE_MODS_NOTE},
      {"cycle", render_admin_cycle_or_redirect_syntax(kEnglish, true, true),
       TextKey::ADMIN_CYCLE_SYNTAX},
      {"redirect", render_admin_cycle_or_redirect_syntax(kEnglish, false, true),
       TextKey::ADMIN_REDIRECT_SYNTAX},
      {"server syntax 0", render_server_command_syntax(kEnglish, 0, true),
       TextKey::SERVER_CONNECT_SYNTAX},
      {"server syntax 1", render_server_command_syntax(kEnglish, 1, true),
       TextKey::SERVER_REMOVE_SYNTAX},
      {"server syntax 2", render_server_command_syntax(kEnglish, 2, true),
       TextKey::SERVER_DISCONNECT_SYNTAX},
      {"nuke denied, bare", render_remote_nuke_failed(kEnglish, "srv", false, true),
       TextKey::PERMISSION_DENIED_BODY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, text(c.key)) << c.name;
  }
  const std::string access = text(TextKey::PERMISSION_DENIED_BODY);
  // With the flag set, the denial text becomes the {access} value of a longer message that also
  // names the server; with it clear, as in the table above, the denial stands alone.
  EXPECT_EQ(render_remote_nuke_failed(kEnglish, "srv", true, true),
            message_text(TextKey::USER_NUKE_PERMISSION_DENIED, kEnglish,
                         {{"server_alias", "srv"}, {"access", access}}));
  // Grants by an operator and by a server read the same in English.
  EXPECT_EQ(render_channel_voice_change(kEnglish, "a", "b", VoiceChange::GivenByOperator, true),
            "a gave b permission to speak on this channel.");
  EXPECT_EQ(render_channel_voice_change(kEnglish, "a", "b", VoiceChange::GivenByServer, true),
            "a gave b permission to speak on this channel.");
  // A server's grant comes from "Server" in either language: the text names it once.
  EXPECT_EQ(render_channel_voice_change(kJapanese, "a", "b", VoiceChange::GivenByServer, true),
            "<a> bにこのチャンネルでの発言権を与えました。");
  EXPECT_EQ(render_protocol_text(TextKey::VOICE6, kJapanese, {{"actor", "a"}, {"channel", "#c"}}),
            "<a> あなたに#cチャンネルでの発言権を与えました。");
  EXPECT_EQ(render_channel_voice_change(kEnglish, "a", "b", VoiceChange::Taken, true),
            "a unvoiced b in this channel.");
  EXPECT_EQ(render_passmail_result(kEnglish, "u", true, true),
            message_text(TextKey::ADMIN_PASSMAIL_SENT, kEnglish, {{"username", "u"}}));
}

TEST(MessageBuilders, HelpListsEndWithAFullStop) {
  // An ordinary user with the three further flags off; the list lengths below are compared for
  // this same viewer.
  const HelpViewer member{UserLevel::User, false, false, false};
  const auto plain = render_channel_help(member, kEnglish, "");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back(), ".");
  // A non-empty last argument adds one line and changes nothing else in the count.
  const auto aliased = render_channel_help(member, kEnglish, "inv");
  ASSERT_EQ(aliased.size(), plain.size() + 1);
  EXPECT_EQ(aliased.back(), ".");
  // Finds the invite line by its text and not by a fixed index, since the position depends on
  // which lines this viewer is shown.
  const std::string invite = fixed_text(TextKey::CHANNEL_HELP_16, kEnglish);
  std::size_t at = 0;
  while (at < aliased.size() && aliased[at] != invite) {
    ++at;
  }
  // Proves two things at once: the search found the line, and another line follows it, so reading
  // at + 1 stays in range.
  ASSERT_LT(at + 1, aliased.size());
  EXPECT_EQ(aliased[at + 1], ">inv <user> \t\t\t- same as >invite");

  // The first flag chooses the full list of 28 lines or the short one of 5, and the closing "."
  // counts as a line in both.
  EXPECT_EQ(render_usermode_help(kEnglish, true, true).size(), 28U);
  const auto short_list = render_usermode_help(kEnglish, false, true);
  ASSERT_EQ(short_list.size(), 5U);
  // The short list still carries this entry, directly before the full stop.
  EXPECT_EQ(short_list[3], fixed_text(TextKey::USER_MODE_HELP_29, kEnglish));
  EXPECT_EQ(short_list[4], ".");
  EXPECT_EQ(msgserv_help_lines(kEnglish).size(), 11U);
  EXPECT_EQ(operserv_help_lines(kEnglish).size(), 29U);
  const auto chanserv = chanserv_help_lines(kEnglish);
  ASSERT_EQ(chanserv.size(), 24U);
  // Index 16 is the 17th of 24 lines; a line added before it moves this check as well as the
  // count.
  EXPECT_EQ(chanserv[16], fixed_text(TextKey::CHANSERV_HELP_POINT, kEnglish));
}

TEST(MessageBuilders, ConsentAndConfiguredNotices) {
  // A lone CR, a CRLF pair and a lone LF each become one CRLF, so the pair must be taken as a unit
  // or "b" would be followed by an empty line.
  EXPECT_EQ(compose_consent_notice_payload("NickServ", "a\rb\r\nc\n", true),
            "NickServ a\r\nb\r\nc\r\n");
  // A CR at the very end has no next character to look at and still becomes a CRLF.
  EXPECT_EQ(compose_consent_notice_payload("NickServ", "x\r", true), "NickServ x\r\n");
  // The body is encoded strictly: an emoji in a CP932 session gives no payload, not a "?".
  EXPECT_EQ(compose_consent_notice_payload("NickServ", "\xF0\x9F\x98\x80", false), std::nullopt);

  struct Case {
    const char* name;
    bool consent; // else the configured notice
    bool enabled;
    std::string_view body;
    bool suppress;
    bool frame;
  };
  // The two kinds differ on a body of spaces: the consent notice treats it as blank and sends
  // nothing, while the configured one sends it. An empty configured body sends nothing.
  const Case cases[] = {
      {"consent, spaces only", true, true, "   ", false, false},
      {"configured, spaces only", false, true, "   ", false, true},
      {"consent disabled", true, false, "hi", false, false},
      {"configured suppressed", false, true, "hi", true, false},
      {"configured empty", false, true, "", false, false},
      {"consent", true, true, "hi", false, true},
  };
  for (const Case& c : cases) {
    // Suppression exists just for the configured notice, so the consent cases leave that field
    // unused.
    const auto built =
        c.consent ? build_consent_notice_frame(c.enabled, "S", c.body, true, 100)
                  : build_configured_notice_frame(c.enabled, "S", c.body, c.suppress, true, 100);
    // The result has two layers: the outer one tells success from error, the inner one whether
    // there is a frame to send. Having nothing to send is a success.
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_EQ(built->has_value(), c.frame) << c.name;
  }
  // "S hi" is 4 bytes, exactly the limit.
  const auto frame = build_consent_notice_frame(true, "S", "hi", true, 4);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->has_value());
  // Header 04 00 is the length 4 and CD 00 the type 205, low byte first. The explicit size 8 is
  // needed because the literal contains zero bytes, where a plain string would end.
  EXPECT_EQ((*frame)->view(), std::string_view("\x04\x00\xCD\x00S hi", 8));
  // One byte less is reported as an error, not as the empty success used for a disabled notice.
  const auto too_long = build_consent_notice_frame(true, "S", "hi", true, 3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, NoticeFrameError::Kind::FrameRefused);
  const auto unencodable =
      build_configured_notice_frame(true, "S", "\xF0\x9F\x98\x80", false, false, 100);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(error_text(unencodable.error()), "notice cannot be encoded");
}

TEST(MessageReplies, FillEveryPlaceholderInTheirForm) {
  // Text, lossy and strict members: every placeholder is filled (a wrong argument name
  // would leave the built-in template unfilled).
  struct Case {
    const char* name;
    std::string actual;
  };
  const Case cases[] = {
      {"kill notice", render_kill_notice(kEnglish, "op", "bob", "spam")},
      {"kill notice in Japanese", render_kill_notice(kJapanese, "op", "bob", "spam")},
      {"attached console",
       render_attached_console_denied(kEnglish, "Elite", "bob", "host", "con", true)},
      {"channel kick", render_channel_kick_notice(kEnglish, "op", "bob", "#c", "bye", true)},
      {"channel topic", render_channel_topic_notice(kEnglish, "op", "#c", "2", "news", true)},
      {"duplicate login", *render_duplicate_login_attempt(kEnglish, "WinMX", "192.0.2.1", true)},
      {"variable changed", render_variable_changed_notice(kEnglish, "op", "max_users", "10")},
  };
  for (const Case& c : cases) {
    // None of the arguments holds a brace, so a "{" in the output can come just from a template
    // that was left unfilled.
    EXPECT_EQ(c.actual.find('{'), std::string::npos) << c.name << ": " << c.actual;
  }
}

} // namespace
} // namespace kestrum
