/*
 * Checks how server notices become wire frames, from choosing a text to the bytes a receiver gets.
 * The usual path is render_protocol_text for the wording, encode_session_text for the receiver's
 * code page, then build_notice_frames, which picks the frame type from the target: 205 for a
 * service, 403 for a channel, 404 for none. A frame over the receiver's payload limit is dropped
 * and not cut. unpack reverses the framing so that cases can compare a type and a payload.
 * Installed override texts are process-wide state, which is why tests that depend on the wording
 * use the NoticeFramesTest fixture.
 */
#include "texts/notice_frames.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/session_text.hpp"
#include "server/texts/protocol_text_shorthands.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

// Names for the bool that selects the receiver's code page, so that the case tables can be read.
constexpr bool kUtf8 = true;
constexpr bool kCp932 = false;

// One frame in comparable form; the defaulted == compares both type and payload, which EXPECT_EQ
// needs here and for whole vectors.
struct WireFrame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const WireFrame&, const WireFrame&) = default;
};

// Splits a whole frame into its type and payload, checking the length header.
WireFrame unpack(const SharedBytes& frame) {
  const std::string_view bytes = frame.view();
  // Must come before the header is read, since byte(0) to byte(3) index without a check. It throws
  // because the ASSERT macros cannot be used in a function that returns a value; GoogleTest
  // reports the exception as a failure of the test.
  if (bytes.size() < 4) {
    throw std::runtime_error("frame shorter than its header");
  }
  const auto byte = [&](std::size_t i) {
    // Without the unsigned char step a byte such as 0xCD could become negative, and the shifted
    // sum would be wrong.
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  const std::size_t length = byte(0) | (byte(1) << 8);
  // Equality catches a payload cut short as well as stray bytes after it.
  if (length != bytes.size() - 4) {
    throw std::runtime_error("length header does not match the payload");
  }
  // The payload is copied out of the view, so the result does not depend on the frame staying
  // alive.
  return {static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)), std::string(bytes.substr(4))};
}

// Keeps the order of the frames, so a comparison with an expected list also checks the sequence.
std::vector<WireFrame> unpack_all(const std::vector<SharedBytes>& frames) {
  std::vector<WireFrame> out;
  for (const SharedBytes& frame : frames) {
    out.push_back(unpack(frame));
  }
  return out;
}

// The override table is process-wide: no test here leaves one behind.
class NoticeFramesTest : public ::testing::Test {
protected:
  // Also clears before a test, so a table left by some other test in the process cannot change the
  // wording expected here.
  void SetUp() override { install_protocol_text_overrides(nullptr); }
  // GoogleTest runs this after a failed ASSERT too, so an early return from a test still removes
  // its table.
  void TearDown() override { install_protocol_text_overrides(nullptr); }
};

// A server-composed notice end to end: rendered in the protocol language, written lossily
// in the receiver's code page, framed as a plain 404 under the receiver's payload limit.
struct RenderCase {
  const char* what;
  ProtocolTextKey key;
  ProtocolLanguage language;
  std::vector<TextArg> args;
  bool utf8;
  // Limit for the payload alone; the 4 header bytes do not count.
  std::size_t max_payload;
  std::optional<std::string> payload; // none: no frame
};

TEST_F(NoticeFramesTest, RenderedTextsFramedInEitherCodePage) {
  const std::vector<TextArg> balance = {{"username", "alice"}, {"balance", "10"}};
  std::string te_x10;
  for (int i = 0; i < 10; ++i) {
    te_x10 += "テ";
  }
  // "あなたはBanされました: " + 10 x "テ": 43 bytes in CP932, 62 in UTF-8.
  const std::string banned_te_cp932 =
      "\x82\xa0\x82\xc8\x82\xbd\x82\xcd\x42\x61\x6e\x82\xb3\x82\xea\x82\xdc\x82\xb5\x82\xbd\x3a\x20"
      "\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65\x83\x65";
  // The prefix is 16 bytes, so the reason is 84 and the whole text exactly 100, the limit used in
  // the two cases with these strings.
  const std::string long_reason(100 - std::string_view("You are banned: ").size(), 'x');
  // 85 bytes of reason make 101, one too many.
  const std::string longer_reason = long_reason + "x";

  // Arguments are matched by name, so their order is free, but the set must be exact. A missing,
  // extra or doubled name leaves the built-in text with its placeholders showing, and the frame is
  // still sent.
  const RenderCase cases[] = {
      {"two placeholders, English, UTF-8", TextKey::POINT_BALANCE_LINE, en, balance, kUtf8, 1024,
       "<current point>  alice: 10"},
      {"two placeholders, English, CP932", TextKey::POINT_BALANCE_LINE, en, balance, kCp932, 1024,
       "<current point>  alice: 10"},
      {"two placeholders, Japanese, UTF-8", TextKey::POINT_BALANCE_LINE, ja, balance, kUtf8, 1024,
       "<現在のpoint>  alice: 10"},
      {"two placeholders, Japanese, CP932", TextKey::POINT_BALANCE_LINE, ja, balance, kCp932, 1024,
       "\x3c\x8c\xbb\x8d\xdd\x82\xcc\x70\x6f\x69\x6e\x74\x3e\x20\x20\x61\x6c\x69\x63\x65\x3a\x20"
       "\x31\x30"},
      {"arguments in the other order",
       TextKey::POINT_BALANCE_LINE,
       en,
       {{"balance", "10"}, {"username", "alice"}},
       kUtf8,
       1024,
       "<current point>  alice: 10"},
      {"one placeholder used twice, English",
       TextKey::QUEUE_LEECH,
       en,
       {{"role_display_name", "Leech"}},
       kCp932,
       1024,
       "You are a Leech. This server does not allow Leech users to queue transfers"},
      {"one placeholder used twice, Japanese, CP932",
       TextKey::QUEUE_LEECH,
       ja,
       {{"role_display_name", "リーチ"}},
       kCp932,
       1024,
       "\x82\xa0\x82\xc8\x82\xbd\x82\xcd\x83\x8a\x81\x5b\x83\x60\x82\xc5\x82\xb7\x81\x42\x82\xb1"
       "\x82\xcc\x83\x54\x81\x5b\x83\x6f\x81\x5b\x82\xc5\x82\xcd\x81\x41\x83\x8a\x81\x5b\x83\x60"
       "\x82\xcd\x83\x4c\x83\x85\x81\x5b\x93\xfc\x82\xea\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1"},
      {"no placeholder, Japanese, CP932",
       TextKey::RECONNECT,
       ja,
       {},
       kCp932,
       1024,
       "\x8d\xc4\x90\xda\x91\xb1\x82\xaa\x91\x81\x82\xb7\x82\xac\x82\xc5\x82\xb7\x81\x49"},
      {"no placeholder, English", TextKey::RECONNECT, en, {}, kUtf8, 1024, "reconnecting too fast"},
      {"a missing value leaves the built-in text unfilled",
       TextKey::POINT_BALANCE_LINE,
       en,
       {{"username", "alice"}},
       kUtf8,
       1024,
       "<current point>  {username}: {balance}"},
      {"an extra value leaves the built-in text unfilled, Japanese, CP932",
       TextKey::POINT_BALANCE_LINE,
       ja,
       {{"username", "alice"}, {"balance", "10"}, {"reason", "x"}},
       kCp932,
       1024,
       "\x3c\x8c\xbb\x8d\xdd\x82\xcc\x70\x6f\x69\x6e\x74\x3e\x20\x20\x7b\x75\x73\x65\x72\x6e\x61"
       "\x6d\x65\x7d\x3a\x20\x7b\x62\x61\x6c\x61\x6e\x63\x65\x7d"},
      {"a value given twice leaves the built-in text unfilled",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", "a"}, {"reason", "b"}},
       kUtf8,
       1024,
       "You are banned: {reason}"},
      {"arguments for a text without placeholders are extra",
       TextKey::RECONNECT,
       en,
       {{"reason", "a"}},
       kUtf8,
       1024,
       "reconnecting too fast"},
      {"a value CP932 cannot hold becomes ? in a CP932 session",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", "spam \xF0\x9F\x98\x80!"}},
       kCp932,
       1024,
       "You are banned: spam ?!"},
      {"the same value reaches a UTF-8 session unchanged",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", "spam \xF0\x9F\x98\x80!"}},
       kUtf8,
       1024,
       "You are banned: spam \xF0\x9F\x98\x80!"},
      {"a value holding a placeholder is inserted verbatim",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", "{reason}"}},
       kUtf8,
       1024,
       "You are banned: {reason}"},
      {"an empty value",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", ""}},
       kUtf8,
       1024,
       "You are banned: "},
      {"a text of exactly the payload limit is framed",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", long_reason}},
       kUtf8,
       100,
       "You are banned: " + long_reason},
      {"one byte over the payload limit gives no frame, never a cut one",
       TextKey::BANNED_LOGIN,
       en,
       {{"reason", longer_reason}},
       kUtf8,
       100,
       std::nullopt},
      {"Japanese that fits the limit in CP932",
       TextKey::BANNED_LOGIN,
       ja,
       {{"reason", te_x10}},
       kCp932,
       43,
       banned_te_cp932},
      {"the same text is too long in UTF-8",
       TextKey::BANNED_LOGIN,
       ja,
       {{"reason", te_x10}},
       kUtf8,
       61,
       std::nullopt},
      {"and fits UTF-8 at its own length",
       TextKey::BANNED_LOGIN,
       ja,
       {{"reason", te_x10}},
       kUtf8,
       62,
       "あなたはBanされました: " + te_x10},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = render_protocol_text(c.key, c.language, c.args);
    // Encoding comes before framing, because the limit applies to encoded bytes: the same Japanese
    // text is 43 bytes in CP932 and 62 in UTF-8.
    const std::string bytes = protocol::encode_session_text(c.utf8, text);
    const auto frames = build_notice_frames(c.max_payload, false, std::nullopt, bytes, c.utf8);
    if (!c.payload) {
      EXPECT_TRUE(frames.empty());
      // Leaves before frames[0] is read, which would be out of range on an empty list.
      continue;
    }
    // Fatal on purpose, since the next line indexes the vector.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(unpack(frames[0]), (WireFrame{404, *c.payload}));
  }
}

// An installed language file changes what every session receives, whatever its language,
// and an override that does not fit the caller's arguments falls back to the built-in text.
TEST_F(NoticeFramesTest, OverriddenTextsAreFramedLikeBuiltInOnes) {
  // Entries are found by section and key. The third text asks for {points}, a name its caller does
  // not pass, to bring about the fallback checked at the end.
  build_protocol_text_overrides({
      {{"Main", "CLOAK_SELF"}, "ステルス"},
      {{"Admin", "BANNED_LOGIN"}, "Banned ({reason})"},
      {{"Main", "POINT_BALANCE_LINE"}, "{username} has {points}"},
  });
  // An override has no language of its own, so both rounds expect the same bytes.
  for (const ProtocolLanguage language : {ja, en}) {
    SCOPED_TRACE(static_cast<int>(language));
    EXPECT_EQ(unpack(*encode_fixed_text_frame(404, ProtocolTextKey::CLOAK_SELF, language, 1024,
                                              kCp932)),
              (WireFrame{404, "\x83\x58\x83\x65\x83\x8b\x83\x58"}));
    EXPECT_EQ(render_protocol_text(ProtocolTextKey::BANNED_LOGIN, language, {{"reason", "spam"}}),
              "Banned (spam)");
  }
  // The built-in text is used and filled with the caller's arguments; the unfit override leaves no
  // trace in the result.
  EXPECT_EQ(render_protocol_text(ProtocolTextKey::POINT_BALANCE_LINE, en,
                                 {{"username", "alice"}, {"balance", "10"}}),
            "<current point>  alice: 10");
}

struct ShapeCase {
  const char* what;
  bool quiet;
  // nullopt means a notice without a sender.
  std::optional<NoticeTarget> target;
  std::string text; // already in the receiver's code page
  bool utf8;
  std::size_t max_payload;
  // An empty list means nothing is sent.
  std::vector<WireFrame> frames;
};

TEST_F(NoticeFramesTest, NoticeShapes) {
  const NoticeTarget msgserv = ServiceNoticeTarget{ServicePseudoUser::MsgServ};
  const NoticeTarget operserv = ServiceNoticeTarget{ServicePseudoUser::OperServ};
  const NoticeTarget lobby = ChannelNoticeTarget{"lobby"};
  const NoticeTarget japanese_channel = ChannelNoticeTarget{"雑談"};
  const NoticeTarget emoji_channel = ChannelNoticeTarget{"fun\xF0\x9F\x98\x80"};
  // The sender prefix counts toward the limit: "MsgServ abc" is 7 + 1 + 3 = 11 bytes and fits 11,
  // "abcd" makes 12. "lobby Server abcd" is 17 bytes against a limit of 16.
  const ShapeCase cases[] = {
      {"a service notice is a 205 from the service",
       false,
       msgserv,
       "hi",
       kCp932,
       1024,
       {{205, "MsgServ hi"}}},
      {"each service has its name", false, operserv, "hi", kUtf8, 1024, {{205, "OperServ hi"}}},
      {"a channel notice is a 403 from Server",
       false,
       lobby,
       "hi",
       kCp932,
       1024,
       {{403, "lobby Server hi"}}},
      {"the channel name is written in the receiver's code page",
       false,
       japanese_channel,
       "hi",
       kCp932,
       1024,
       {{403, "\x8e\x47\x92\x6b Server hi"}}},
      {"and kept as UTF-8 for a UTF-8 receiver",
       false,
       japanese_channel,
       "hi",
       kUtf8,
       1024,
       {{403, "雑談 Server hi"}}},
      {"a channel name CP932 cannot hold gives no frame",
       false,
       emoji_channel,
       "hi",
       kCp932,
       1024,
       {}},
      {"the same name reaches a UTF-8 receiver",
       false,
       emoji_channel,
       "hi",
       kUtf8,
       1024,
       {{403, "fun\xF0\x9F\x98\x80 Server hi"}}},
      {"no target: a plain 404", false, std::nullopt, "hi", kCp932, 1024, {{404, "hi"}}},
      {"no target to a quiet terminal: nothing", true, std::nullopt, "hi", kCp932, 1024, {}},
      {"a quiet terminal still gets notices with a sender",
       true,
       msgserv,
       "hi",
       kCp932,
       1024,
       {{205, "MsgServ hi"}}},
      {"an empty 205 text keeps the space", false, msgserv, "", kCp932, 1024, {{205, "MsgServ "}}},
      {"an empty 403 text keeps the space",
       false,
       lobby,
       "",
       kCp932,
       1024,
       {{403, "lobby Server "}}},
      {"an empty 404", false, std::nullopt, "", kCp932, 1024, {{404, ""}}},
      {"a 205 at exactly the limit", false, msgserv, "abc", kCp932, 11, {{205, "MsgServ abc"}}},
      {"a 205 one byte over the limit", false, msgserv, "abcd", kCp932, 11, {}},
      {"a 403 over the limit", false, lobby, "abcd", kCp932, 16, {}},
      {"a 404 over the limit", false, std::nullopt, "abcd", kCp932, 3, {}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unpack_all(build_notice_frames(c.max_payload, c.quiet, c.target, c.text, c.utf8)),
              c.frames);
    // Without the quiet rule the same frame comes back on its own.
    const auto single = encode_notice_frame(c.max_payload, c.target, c.text, c.utf8);
    // encode_notice_frame takes no quiet flag, so for a quiet receiver it may return a frame that
    // build_notice_frames holds back. Presence is therefore compared just for the others.
    if (!c.quiet) {
      EXPECT_EQ(single.has_value(), !c.frames.empty());
    }
    // Where both functions give a frame it must be the same one, which includes the quiet receiver
    // with a service as sender.
    if (single && !c.frames.empty()) {
      EXPECT_EQ(unpack(*single), c.frames.front());
    }
  }
}

TEST_F(NoticeFramesTest, StrictErrorTextsAndVariableListing) {
  EXPECT_EQ(unpack_all(encode_error_text_frame(1024, "雑談", kCp932, true)),
            (std::vector<WireFrame>{{404, "\x8e\x47\x92\x6b"}}));
  // The same text as above gives no frame once the last flag is off.
  EXPECT_TRUE(encode_error_text_frame(1024, "雑談", kCp932, false).empty());
  // Error texts are strict: what CP932 cannot hold gives no frame, where a rendered notice would
  // get a "?".
  EXPECT_TRUE(encode_error_text_frame(1024, "\xF0\x9F\x98\x80", kCp932, true).empty());
  EXPECT_TRUE(encode_error_text_frame(3, "abcd", kUtf8, true).empty());

  // The middle value cannot be written in CP932 and stands between two that can, to show what one
  // bad entry does to its neighbours.
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"max_users", "100"}, {"motd", "\xF0\x9F\x98\x80"}, {"name", "雑談"}};
  NoticeReplyContext cp932_reply{1024, kCp932, false, std::nullopt};
  // The entry that cannot be encoded is left out alone, and the listing goes on with the next one.
  EXPECT_EQ(unpack_all(build_variable_list_frames(cp932_reply, variables)),
            (std::vector<WireFrame>{{404, "max_users = 100"}, {404, "name = \x8e\x47\x92\x6b"}}));
  // Quiet, yet the listing arrives, because a service is named as the sender.
  NoticeReplyContext utf8_reply{1024, kUtf8, true,
                                ServiceNoticeTarget{ServicePseudoUser::OperServ}};
  EXPECT_EQ(unpack_all(build_variable_list_frames(utf8_reply, variables)),
            (std::vector<WireFrame>{{205, "OperServ max_users = 100"},
                                    {205, "OperServ motd = \xF0\x9F\x98\x80"},
                                    {205, "OperServ name = 雑談"}}));
  // Quiet and without a sender: the whole listing is held back.
  NoticeReplyContext quiet_reply{1024, kUtf8, true, std::nullopt};
  EXPECT_TRUE(build_variable_list_frames(quiet_reply, variables).empty());
  EXPECT_TRUE(build_variable_list_frames(cp932_reply, {}).empty());
}

TEST(NoticeFields, SelfActionAttribution) {
  struct Case {
    const char* what;
    std::uint8_t self_action;
    std::string actor;
    std::string target;
    std::string own_name;
    std::string expected_actor;
    std::uint8_t expected_self_action;
  };
  // The actor is replaced by the own name when the flag is on, actor and target match without
  // regard to case, and the own name is not empty. The flag then drops to 0; in the other cases
  // actor and flag stay as they were.
  const Case cases[] = {
      {"same user in another letter case", 1, "Alice", "aLICE", "server.example", "server.example",
       0},
      {"non-ASCII letters fold too", 1, "ÉLODIE", "élodie", "hub", "hub", 0},
      {"self action off", 0, "alice", "alice", "hub", "alice", 0},
      {"no own name", 1, "alice", "alice", "", "alice", 1},
      {"different users", 1, "alice", "bob", "hub", "alice", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoticeFields fields(7, c.self_action, c.actor, c.target);
    // An extra field, so that the last check can show that the list is carried over and not
    // rebuilt empty.
    fields.fields.emplace_back(2, "kept");
    const NoticeFields result = NoticeFields::attribute_self_action(fields, c.own_name);
    EXPECT_EQ(result.actor, c.expected_actor);
    EXPECT_EQ(result.self_action, c.expected_self_action);
    EXPECT_EQ(result.target, c.target);
    EXPECT_EQ(result.kind, 7);
    EXPECT_EQ(result.fields, fields.fields);
  }
}

// A fixed text is read when it is sent: an installed text while it fits one frame in the
// receiver's code page, the built-in one when it does not (the services proved that one).
TEST_F(NoticeFramesTest, FixedTextsReadTheInstalledTextAndGiveWayWhenItDoesNotFit) {
  struct Case {
    const char* what;
    // nullopt installs no table, while "" installs an empty text, which is used as it stands and
    // does not lead back to the built-in one.
    std::optional<std::string> installed;
    bool utf8;
    std::size_t max_payload;
    std::optional<std::string> payload; // none: no frame
  };
  // "速度" and 60 letters make 64 bytes in CP932 and 66 in UTF-8, so at a limit of 64 one receiver
  // gets the installed text and the other the built-in one. "invalid speed" is 13 bytes, so a
  // limit of 12 leaves nothing to send.
  const Case cases[] = {
      {"built in", std::nullopt, kUtf8, 64, "invalid speed"},
      {"installed", "la vitesse est invalide", kUtf8, 64, "la vitesse est invalide"},
      {"installed, exactly at the limit", std::string(64, 'v'), kCp932, 64, std::string(64, 'v')},
      {"installed, one byte over: the built-in text", std::string(65, 'v'), kCp932, 64,
       "invalid speed"},
      // "速度" is 4 bytes in CP932 and 6 in UTF-8.
      {"installed, fits in CP932 only", "速度" + std::string(60, 'v'), kCp932, 64,
       "\x91\xac\x93\x78" + std::string(60, 'v')},
      {"installed, fits in CP932 only, UTF-8 receiver", "速度" + std::string(60, 'v'), kUtf8, 64,
       "invalid speed"},
      {"installed empty", "", kUtf8, 64, ""},
      // Written lossily: a character CP932 cannot hold becomes "?".
      {"installed, not in CP932", "ok \xF0\x9F\x98\x80", kCp932, 64, "ok ?"},
      {"installed, not in CP932, UTF-8 receiver", "ok \xF0\x9F\x98\x80", kUtf8, 64,
       "ok \xF0\x9F\x98\x80"},
      {"not even the built-in text fits", std::string(65, 'v'), kUtf8, 12, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = std::make_shared<ProtocolTextOverrides>();
    if (c.installed) {
      table->set(TextKey::SET_SPEED_INVALID_SPEED, *c.installed);
    }
    // Runs for the case without an override too: TearDown comes after the whole test, so the table
    // of the previous round would otherwise still be in force.
    install_protocol_text_overrides(c.installed ? table : nullptr);
    const std::optional<SharedBytes> frame =
        encode_fixed_text_frame(404, TextKey::SET_SPEED_INVALID_SPEED, en, c.max_payload, c.utf8);
    if (!c.payload) {
      EXPECT_FALSE(frame.has_value());
      // Nothing to unpack, so the loop moves on to the next case.
      continue;
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(unpack(*frame), (WireFrame{404, *c.payload}));
  }
}

TEST(ServicePseudoUsers, NamesByIndex) {
  // The position in this array is the index under test, so reordering it would change which
  // service a number stands for.
  const std::string_view names[] = {"OperServ", "NickServ", "ChanServ", "MsgServ"};
  for (std::uint8_t index = 0; index < 4; ++index) {
    const auto service = service_pseudo_user_from_index(index);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service_pseudo_user_name(*service), names[index]);
  }
  // 4 is the first index past the end and gives nullopt, not a wrapped or default service.
  EXPECT_FALSE(service_pseudo_user_from_index(4).has_value());
}

} // namespace
} // namespace kestrum
