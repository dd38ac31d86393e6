/*
 * Builds small replies and decodes their frames back into a number and a text, so the expectations
 * show what a client would read. The builders take the payload limit and the encoding or send
 * flags with each call and keep a reply back by returning an empty list or no value. The later
 * tests cover helpers that answer from the session registry, from the characters of a password and
 * from the settings database.
 */
#include "runtime/session_small_replies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

using Frames = std::vector<DecodedFrame>;

// Used where the size is not what a case is about; the limits 5, 10, 20 and 25 further down are
// the ones that matter.
constexpr std::size_t kLargestPayload = 65535;

TEST(SessionSmallReplies, WrongArgumentCount) {
  struct Case {
    bool quiet;
    std::optional<NoticeTarget> target;
    ProtocolLanguage language;
    bool utf8;
    Frames frames;
  };
  const NoticeTarget chanserv = ServiceNoticeTarget{ServicePseudoUser::ChanServ};
  // quiet silences only the plain 404 error. With a notice target the reply is still sent, as the
  // target's own notice with its name in front. The last row has utf8 off and therefore expects
  // the text in CP932 bytes.
  const std::vector<Case> cases{
      {false, std::nullopt, ProtocolLanguage::English, true, {{404, "wrong number of arguments"}}},
      {true, std::nullopt, ProtocolLanguage::English, true, {}},
      {true,
       chanserv,
       ProtocolLanguage::English,
       true,
       {{205, "ChanServ wrong number of arguments"}}},
      {false,
       std::nullopt,
       ProtocolLanguage::Japanese,
       false,
       {{404, "\x88\xf8\x90\x94\x82\xcc\x90\x94\x82\xaa\x82\xa8\x82\xa9\x82\xb5\x82\xa2\x82\xc5"
              "\x82\xb7"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(decode_frames(
                  wrong_argument_count_frames(c.language, kLargestPayload, c.quiet, c.target, c.utf8)),
              c.frames)
        << i;
  }
}

TEST(SessionSmallReplies, PermissionDeniedAndPlainErrors) {
  EXPECT_EQ(
      decode_frames(permission_denied_frames(ProtocolLanguage::English, kLargestPayload, false,
                                             std::nullopt, true)),
      (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(permission_denied_frames(ProtocolLanguage::English, kLargestPayload, true,
                                       std::nullopt, true)
                  .empty());
  // A channel target gives a 403 in place of the 404, with the channel first and "Server" as the
  // speaker.
  EXPECT_EQ(decode_frames(permission_denied_frames(ProtocolLanguage::English, kLargestPayload, true,
                                                   ChannelNoticeTarget{"#ops"}, true)),
            (Frames{{403, "#ops Server permission denied"}}));
  // "permission denied" takes 17 bytes and does not fit into 5; the reply is dropped whole, not
  // cut.
  EXPECT_TRUE(permission_denied_frames(ProtocolLanguage::English, 5, false, std::nullopt, true).empty());

  // These two bytes are not valid UTF-8 and still come back unchanged, so the text is taken as
  // already encoded. A missing text or a false last argument gives no frame.
  EXPECT_EQ(decode_frames(encode_error_frames(kLargestPayload, std::string("\x82\xa0"), true)),
            (Frames{{404, "\x82\xa0"}}));
  EXPECT_TRUE(encode_error_frames(kLargestPayload, std::nullopt, true).empty());
  EXPECT_TRUE(encode_error_frames(kLargestPayload, std::string("x"), false).empty());
}

TEST(SessionSmallReplies, OfflineUserTextShortensTheNameToFit) {
  const PayloadWrap english = offline_user_wrap(ProtocolLanguage::English);
  EXPECT_EQ(decode_frames(offline_user_frames(english, kLargestPayload, "bob", true, false)),
            (Frames{{404, "user bob is not online"}}));
  EXPECT_TRUE(offline_user_frames(english, kLargestPayload, "bob", true, true).empty());
  // "user " + " is not online" take 19 bytes; a limit of 25 leaves 6 for the name, which
  // is cut where a character ends.
  EXPECT_EQ(decode_frames(offline_user_frames(english, 25, "ああああ", true, false)),
            (Frames{{404, "user ああ is not online"}}));
  // The fixed 19 bytes are over the limit of 10 by themselves, so shortening the name cannot help
  // and no frame is made.
  EXPECT_TRUE(offline_user_frames(english, 10, "bob", true, false).empty());
}

TEST(SessionSmallReplies, WhoisReplyFieldOrder) {
  WhoisReplyFields fields;
  fields.name = "alice";
  fields.level_name = "User";
  fields.level_suffix = "*";
  fields.online_seconds = 3600;
  fields.channels = {"a", "b"};
  fields.status = "Active Friend";
  fields.counters = {10, 2, 1};
  fields.link_speed = 7;
  fields.client = "WinMX 3.54";
  // Level name and suffix share one pair of quotes. Each channel is followed by a space inside its
  // quotes, so {"a", "b"} becomes "a b " and an empty list, as in the next reply, becomes "".
  EXPECT_EQ(decode_frame(whois_reply_fields(kLargestPayload, fields, true)),
            (DecodedFrame{604, "alice \"User*\" 3600 \"a b \" \"Active Friend\" 10 2 1 7 "
                               "\"WinMX 3.54\""}));

  // The extended fields go after the client text: the extra counters, three of the extra texts,
  // the server name behind "anon@", and only then the fourth text.
  fields.extended = true;
  fields.extra_counters = {5, 6};
  fields.extra_texts = {"t1", "t2", "t3", "t4"};
  fields.server_name = "nap.example";
  fields.channels.clear();
  EXPECT_EQ(decode_frame(whois_reply_fields(kLargestPayload, fields, true)),
            (DecodedFrame{604, "alice \"User*\" 3600 \"\" \"Active Friend\" 10 2 1 7 "
                               "\"WinMX 3.54\" 5 6 t1 t2 t3 anon@nap.example t4"}));

  // One text the code page cannot hold, or a reply over the limit, gives none.
  fields.extra_texts[3] = "\xF0\x9F\x98\x80";
  EXPECT_FALSE(whois_reply_fields(kLargestPayload, fields, false).has_value());
  fields.extra_texts[3] = "t4";
  // The same call succeeds once the text is back to "t4", which shows that the character caused
  // the failure and not the CP932 encoding as such.
  EXPECT_TRUE(whois_reply_fields(kLargestPayload, fields, false).has_value());
  EXPECT_FALSE(whois_reply_fields(20, fields, false).has_value());
}

TEST(SessionSmallReplies, SessionIsCurrent) {
  RegistryHarness harness;
  const SessionHandle alice = harness.login({.name = "Alice", .level = UserLevel::Moderator});
  struct Case {
    CommandTarget target;
    std::string name;
    UserLevel level;
    bool current;
  };
  // Name and level must both match the live session exactly, so "alice" for "Alice" or a changed
  // level counts as out of date, as does a handle the registry does not know. A target given as
  // plain text has no session to compare and passes with any of the other values.
  const std::vector<Case> cases{
      {CommandTargetSession{alice}, "Alice", UserLevel::Moderator, true},
      {CommandTargetSession{alice}, "alice", UserLevel::Moderator, false},
      {CommandTargetSession{alice}, "Alice", UserLevel::User, false},
      {CommandTargetSession{SessionHandle{test_session_id(50), 1}}, "Alice", UserLevel::Moderator,
       false},
      {std::string("anyone"), "x", UserLevel::Leech, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(session_is_current(harness.reg(), c.target, c.name, c.level), c.current) << i;
  }
}

TEST(SessionSmallReplies, PasswordMinimumCountsCharacters) {
  struct Case {
    std::uint8_t minimum;
    std::string password;
    bool utf8;
    bool passes;
  };
  // Bytes must not be mistaken for characters: five "あ" are 15 bytes in UTF-8, and three are 6
  // bytes in CP932, yet both fail a minimum of 6. Bytes that are not valid UTF-8 fail even a
  // minimum of 1, while a minimum of 0 lets everything through, the empty password included.
  const std::vector<Case> cases{
      {6, "ああああああ", true, true},
      {6, "あああああ", true, false},
      {6, "\x82\xa0\x82\xa0\x82\xa0\x82\xa0\x82\xa0\x82\xa0", false, true},
      {6, "\x82\xa0\x82\xa0\x82\xa0", false, false},
      {5, "abcde", true, true},
      {5, "abcd", true, false},
      {1, "\xff\xfe", true, false},
      {0, "\xff\xfe", true, true},
      {0, "", false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(password_meets_minimum_length(c.minimum, c.password, c.utf8), c.passes) << i;
  }
}

TEST(SessionSmallReplies, DefaultBanTimeoutFallsBackTo31Days) {
  std::vector<std::string> lines;
  // The sink writes into lines by reference, so lines is declared first and outlives it.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  SessionRuntime without;
  // 31 days are 31 * 86,400 = 2,678,400 seconds. Having no database at all is a normal state and
  // falls back without a diagnostic line.
  EXPECT_EQ(default_ban_timeout_seconds(without), 2'678'400U);
  EXPECT_TRUE(lines.empty());

  const testing::ScratchDir dir;
  SessionRuntime unreadable;
  unreadable.settings_database = Database::without_migration(dir.file("missing") / "main.sqlite");
  unreadable.own_name = "nap.example";
  EXPECT_EQ(default_ban_timeout_seconds(unreadable), 2'678'400U);
  // The second call is there to show that the failure is reported each time and not just once: two
  // calls, two lines.
  EXPECT_EQ(default_ban_timeout_seconds(unreadable), 2'678'400U);
  EXPECT_EQ(lines, std::vector<std::string>(
                       2, "KESTRUM_BAN_DEFAULT_TIMEOUT_DEGRADED settings-unreadable\n"));
}

} // namespace
} // namespace kestrum::testing
