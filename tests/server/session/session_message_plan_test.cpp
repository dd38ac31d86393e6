// The plan of each frame of a logged-in session by its row of the client message table:
// which row claims it, the event it hands over (kind and content), whether it flushes,
// how malformed frames fare, and when channel text is a raw frame command.

#include "session/session_message_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "session/share_frame_transcode.hpp"
#include "session/xkp_frame_handler.hpp"

namespace kestrum {
namespace {

using protocol::Frame;
using EventKind = SessionEventKind;
using testing::frame_of;

SessionMessagePlan plan(const Frame& frame, std::optional<UserLevel> level = UserLevel::User,
                        const std::optional<std::string>& note = std::nullopt, bool utf8 = true) {
  return plan_session_message(SessionMessageInput{frame, note, utf8, level});
}

TEST(SessionMessagePlan, EachRowHandsOverItsEvent) {
  // What the handed-over event carries.
  enum class Carries : std::uint8_t { TheFrame, TheFrameAndItsReading, Nothing };
  struct Case {
    std::uint16_t type;
    std::string payload;
    EventKind kind;
    Carries carries;
    bool flush;
  };
  const Case cases[] = {
      {652, "", EventKind::Cloak, Carries::TheFrame, false},
      {652, "1", EventKind::Cloak, Carries::TheFrame, false},
      {10203, "", EventKind::UserMode, Carries::TheFrame, false},
      {10203, "HeLp", EventKind::UserMode, Carries::TheFrame, false},
      {207, "bob", EventKind::Hotlist, Carries::TheFrame, false},
      {207, "bob smith", EventKind::Hotlist, Carries::TheFrame, false},
      {208, "bob", EventKind::Hotlist, Carries::TheFrame, false},
      {303, "bob", EventKind::Hotlist, Carries::TheFrame, false},
      {701, "secret", EventKind::PasswordChange, Carries::TheFrame, false},
      {205, "bob hi there", EventKind::PrivateMessage, Carries::TheFrameAndItsReading, true},
      {205, "bob", EventKind::PrivateMessage, Carries::TheFrameAndItsReading, true},
      {8121, "", EventKind::AnonymousPrivateMessage, Carries::TheFrame, true},
      {8121, "bob hi", EventKind::AnonymousPrivateMessage, Carries::TheFrame, true},
      {10208, "#a hi ops", EventKind::ChannelWallop, Carries::TheFrame, true},
      {402, "#a hello", EventKind::ChannelText, Carries::TheFrameAndItsReading, true},
      {403, "#a hello", EventKind::ChannelText, Carries::TheFrameAndItsReading, true},
      {824, "#a \"waves\"", EventKind::ChannelEmote, Carries::TheFrame, true},
      {824, "#a", EventKind::ChannelEmote, Carries::TheFrame, true},
      {8118, "#a \"waves\"", EventKind::ChannelOperatorEmote, Carries::TheFrame, true},
      {751, "bob", EventKind::UserPing, Carries::TheFrame, true},
      {752, "bob some words", EventKind::UserPing, Carries::TheFrame, true},
      // Data ports and link speeds: 613 and 625 whatever their words.
      {613, "bob", EventKind::PrivilegedTargetMutation, Carries::TheFrame, false},
      {613, "", EventKind::PrivilegedTargetMutation, Carries::TheFrame, false},
      {625, "bob 3 extra", EventKind::PrivilegedTargetMutation, Carries::TheFrame, false},
      {700, "10", EventKind::SpeedChange, Carries::TheFrame, false},
      {700, "+3", EventKind::SpeedChange, Carries::TheFrame, false},
      {700, "$a", EventKind::SpeedChange, Carries::TheFrame, false},
      {700, "-0", EventKind::SpeedChange, Carries::TheFrame, false},
      {703, "6699", EventKind::DataPortChange, Carries::TheFrame, false},
      {703, "0x1A0B", EventKind::DataPortChange, Carries::TheFrame, false},
      // Who and where: 600 needs a name, 10119 goes over as it is.
      {600, "bob", EventKind::UserSpeed, Carries::TheFrame, false},
      {600, " ", EventKind::UserSpeed, Carries::TheFrame, false},
      {10119, "bob", EventKind::WhichServer, Carries::TheFrame, false},
      {10119, "", EventKind::WhichServer, Carries::TheFrame, false},
      // Wallops and announcements, the empty text included.
      {627, "", EventKind::Wallop, Carries::TheFrame, true},
      {627, "\"quoted\" words", EventKind::Wallop, Carries::TheFrame, true},
      {628, "", EventKind::Announcement, Carries::TheFrame, true},
      {628, "hello all", EventKind::Announcement, Carries::TheFrame, true},
      // Malformed: the rows that refuse with InvalidArgumentsNotice, and those that hand
      // the frame over anyway for the runtime to answer.
      {207, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {208, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {303, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {701, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {205, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, true},
      {10208, "#a", EventKind::ChannelWallop, Carries::TheFrame, true},
      {10208, "", EventKind::ChannelWallop, Carries::TheFrame, true},
      {824, "", EventKind::ChannelEmote, Carries::TheFrame, true},
      {8118, "#a", EventKind::ChannelOperatorEmote, Carries::TheFrame, true},
      {751, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, true},
      {700, "11", EventKind::InvalidSpeedNotice, Carries::Nothing, false},
      {700, "-1", EventKind::InvalidSpeedNotice, Carries::Nothing, false},
      {700, "", EventKind::InvalidSpeedNotice, Carries::Nothing, false},
      {703, "65536", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {703, "6699 ", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {600, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {322, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
      {323, "", EventKind::InvalidArgumentsNotice, Carries::Nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " [" + c.payload + "]");
    const Frame frame = frame_of(c.type, c.payload);
    SessionMessagePlan result = plan(frame);
    ASSERT_EQ(result.step, HandlerStep::HandOver);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->kind(), c.kind);
    EXPECT_EQ(result.flush, c.flush);
    EXPECT_FALSE(result.raw.has_value());
    // The common fields are the hand-over's to fill; a frame from the socket has no note.
    EXPECT_FALSE(result.event->session.has_value());
    EXPECT_FALSE(result.event->frame_note.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.event->reply));
    if (c.carries == Carries::Nothing) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(result.event->content));
      continue;
    }
    const Frame* carried = nullptr;
    if (c.carries == Carries::TheFrameAndItsReading && c.kind == EventKind::ChannelText) {
      const auto* content = std::get_if<ChannelLineContent>(&result.event->content);
      ASSERT_NE(content, nullptr);
      carried = &content->frame;
    } else if (c.carries == Carries::TheFrameAndItsReading) {
      const auto* content = std::get_if<PrivateMessageContent>(&result.event->content);
      ASSERT_NE(content, nullptr);
      carried = &content->frame;
    } else {
      const auto* content = std::get_if<FrameEventContent>(&result.event->content);
      ASSERT_NE(content, nullptr);
      carried = &content->frame;
    }
    EXPECT_EQ(carried->message_type, c.type);
    // The very payload, not a copy.
    EXPECT_EQ(carried->payload.data(), frame.payload.data());
    EXPECT_EQ(carried->payload.size(), c.payload.size());
  }
}

// A private message goes over with the table's reading of it, which the runtime takes
// instead of reading the frame again: its target and text as the decoder reads them,
// viewing the carried payload, and still true once the event has moved.
TEST(SessionMessagePlan, APrivateMessageCarriesItsReading) {
  struct Case {
    std::string payload;
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"bob hi there", "bob", "hi there"},
      {"bob", "bob", ""},
      {"bob \"two words\"", "bob", "two words"},
      {"\"bob smith\" hi", "bob smith", "hi"},
      {"bob  two  spaces ", "bob", " two  spaces "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Frame frame = frame_of(205, c.payload);
    SessionMessagePlan result = plan(frame);
    ASSERT_TRUE(result.event.has_value());
    const SessionEvent event = std::move(*result.event);
    const auto* content = std::get_if<PrivateMessageContent>(&event.content);
    ASSERT_NE(content, nullptr);
    const std::string_view payload = content->frame.payload.view();
    EXPECT_EQ(content->message.payload.data(), payload.data());
    EXPECT_EQ(content->message.payload.size(), payload.size());
    EXPECT_EQ(content->message.target, c.target);
    EXPECT_EQ(content->message.text, c.text);
    for (const std::string_view part : {content->message.target, content->message.text}) {
      if (!part.empty()) {
        EXPECT_GE(part.data(), payload.data());
        EXPECT_LE(part.data() + part.size(), payload.data() + payload.size());
      }
    }
  }
}

// A frame typed into channel text carries the channel's display name into its event,
// whichever row claims it and whether or not its decoder read it, so the runtime can
// answer in that channel.
TEST(SessionMessagePlan, EveryEventOfATypedFrameCarriesItsNote) {
  const std::optional<std::string> note = "Lobby";
  for (const auto& [type, payload] : std::vector<std::pair<std::uint16_t, std::string>>{
           {652, "1"},
           {10203, ""},
           {207, "bob"},
           {207, ""},
           {701, "secret"},
           {205, "bob hi"},
           {205, ""},
           {8121, "bob hi"},
           {10208, "#a hi"},
           {402, "lobby >raw 205 bob hi"},
           {403, "lobby hi"},
           {824, "#a \"waves\""},
           {8118, "#a"}}) {
    SCOPED_TRACE(std::to_string(type) + " [" + payload + "]");
    const Frame frame = frame_of(type, payload);
    const SessionMessagePlan result = plan(frame, UserLevel::Elite, note);
    ASSERT_EQ(result.step, HandlerStep::HandOver);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->frame_note, note);
  }
}

// Operator, account and server-control commands, the data-port error, the channel
// list requests, the user and channel lists and the server queries: each is claimed by
// its type, malformed or not (but for an 831 that is no text), and goes over whole with
// its own hand-over, note and registration rule.
TEST(SessionMessagePlan, CommandRowsHandOverWithTheirRaceNoteAndGate) {
  const std::optional<std::string> note = "Lobby";
  using Gate = RegistrationGate;
  struct Row {
    std::uint16_t type;
    std::string payload;
    EventKind kind;
    HandOverRace race;
    bool keeps_note;
    bool flush;
    Gate gate = Gate::EndsSession;
  };
  const Row rows[] = {
      {753, "bob n3w reason", EventKind::AlterPassword, HandOverRace::Direct, false, false},
      {753, "bob", EventKind::AlterPassword, HandOverRace::Direct, false, false},
      {606, "bob", EventKind::SetUserLevel, HandOverRace::Raced, true, false},
      {610, "", EventKind::UserKill, HandOverRace::Raced, true, false},
      {622, "bob spam", EventKind::UserMuzzle, HandOverRace::Direct, true, false},
      {623, "bob", EventKind::UserMuzzle, HandOverRace::Direct, true, false},
      {8108, "bob", EventKind::UserMuzzle, HandOverRace::Direct, true, false},
      {611, "\"two words\" gone", EventKind::UserNuke, HandOverRace::Raced, true, false},
      {8120, "", EventKind::Ghost, HandOverRace::Raced, true, false},
      {8120, "alice", EventKind::Ghost, HandOverRace::Raced, true, false},
      {8124, "alice a b", EventKind::Unregister, HandOverRace::Raced, true, false},
      {8125, "", EventKind::ServerPasswordsReset, HandOverRace::Direct, true, false},
      {10200, "a b c d e", EventKind::RegisterAccount, HandOverRace::ShutdownEnds, true, false},
      {10100, "hub two", EventKind::ServerControl, HandOverRace::ShutdownEnds, true, false},
      {10101, " hub ", EventKind::ServerControl, HandOverRace::ShutdownEnds, true, false},
      {10110, "   ", EventKind::ServerControl, HandOverRace::ShutdownEnds, true, false},
      {10111, "hub", EventKind::ServerControl, HandOverRace::ShutdownEnds, true, false},
      {626, "bob 6699", EventKind::DataPortError, HandOverRace::Raced, true, true},
      {626, "", EventKind::InvalidArgumentsNotice, HandOverRace::Raced, true, true},
      {8114, "", EventKind::ChannelCreate, HandOverRace::Raced, false, true},
      {820, "", EventKind::ChannelClear, HandOverRace::Raced, true, true},
      {820, "#a \"why\"", EventKind::ChannelClear, HandOverRace::Raced, true, true},
      {831, "", EventKind::GlobalUserList, HandOverRace::Raced, true, false},
      {831, "* -ADMIN -ip 10.*", EventKind::GlobalUserList, HandOverRace::Raced, true, false},
      {830, "#music", EventKind::ChannelNamesList, HandOverRace::Raced, false, false},
      {830, "", EventKind::ChannelNamesList, HandOverRace::Raced, false, false},
      {827, "ignored", EventKind::FullChannelList, HandOverRace::Raced, true, false},
      {617, "", EventKind::ChannelListRequest, HandOverRace::Raced, true, false},
      // Server queries and control.
      // 821 and 822 go over whatever their words: the runtime counts them.
      {821, "bob", EventKind::UserRedirect, HandOverRace::Raced, true, false},
      {821, "bob a b", EventKind::UserRedirect, HandOverRace::Raced, true, false},
      {822, "", EventKind::UserCycle, HandOverRace::Raced, true, false},
      {612, "bob", EventKind::BanList, HandOverRace::Direct, true, false},
      {614, "bob", EventKind::BanList, HandOverRace::Direct, true, false},
      {615, "", EventKind::BanList, HandOverRace::Direct, true, false},
      {8116, "x", EventKind::BanList, HandOverRace::Direct, true, false},
      {8117, "x", EventKind::BanList, HandOverRace::Direct, true, false},
      // 613 is the data port request's, not the ban family's.
      {613, "bob", EventKind::PrivilegedTargetMutation, HandOverRace::Raced, true, false},
      {214, "any", EventKind::ServerStats, HandOverRace::Raced, false, false, Gate::NotNeeded},
      {801, "", EventKind::ServerVersion, HandOverRace::Raced, false, false},
      {10112, "x", EventKind::LinkedServerList, HandOverRace::Raced, true, false},
      {10115, "", EventKind::UsageStats, HandOverRace::Raced, true, false, Gate::SilentWithout},
      {10118, "", EventKind::ClientVersionStats, HandOverRace::Raced, true, false, Gate::SilentWithout},
      {10120, "not numbers", EventKind::PingAll, HandOverRace::Raced, false, false},
      {750, "", EventKind::ServerPing, HandOverRace::Raced, false, false},
      {8115, "block alice", EventKind::Friend, HandOverRace::Direct, true, false},
      {8109, "\xff", EventKind::ServerConsoleList, HandOverRace::Raced, true, false},
      {810, "", EventKind::ConfigVariable, HandOverRace::Raced, true, false},
      {8126, "hub a b", EventKind::RemoteConfigVariable, HandOverRace::Raced, true, false},
      {8127, "a b", EventKind::RemoteConfigVariableAll, HandOverRace::Raced, true, false},
      {8128, "secret", EventKind::ForcedReboot, HandOverRace::Raced, true, false},
      {800, "x", EventKind::SelfRestart, HandOverRace::Raced, true, false},
      {8104, "", EventKind::SelfRestart, HandOverRace::Raced, true, false},
      {8105, "", EventKind::FilenameBlocklist, HandOverRace::Direct, true, false},
      {8106, "x", EventKind::FilenameBlocklist, HandOverRace::Direct, true, false},
      {8107, "x", EventKind::FilenameBlocklist, HandOverRace::Direct, true, false},
      {8122, "x", EventKind::AllowedList, HandOverRace::Raced, true, false},
      {8123, "", EventKind::ClientBlocklist, HandOverRace::Raced, true, false},
      {8119, "text", EventKind::LinkRoutes, HandOverRace::Raced, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " [" + row.payload + "]");
    const Frame frame = frame_of(row.type, row.payload);
    const SessionMessagePlan result = plan(frame, UserLevel::Elite, note);
    ASSERT_EQ(result.step, HandlerStep::HandOver);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->kind(), row.kind);
    EXPECT_EQ(result.race, row.race);
    EXPECT_EQ(result.flush, row.flush);
    EXPECT_EQ(result.gate, row.gate);
    EXPECT_EQ(result.event->frame_note.has_value(), row.keeps_note);
    if (row.kind != EventKind::InvalidArgumentsNotice) {
      const auto* carried = std::get_if<FrameEventContent>(&result.event->content);
      ASSERT_NE(carried, nullptr);
      EXPECT_EQ(carried->frame.payload.data(), frame.payload.data());
    }
  }
}

TEST(SessionMessagePlan, FramesNoRowClaimsAreNotMine) {
  // Types of the driver's own paths (the share family, the password check, a second
  // login, the message of the day, the consumed, ignored and answered types), and
  // neighbours of the table's types.
  for (const std::uint16_t type :
       {0,   2,   4,   7,   11,  14,   15,   100,  200,  206,  209,   215,   300,   304,  321,
        324, 325, 404, 431, 433, 601,  616,  621,  624,  642,  651,   653,   702,   802,  825,
        832, 920, 931, 932, 8110, 8221, 9230, 9999, 10113, 10123, 10202, 10206, 10213, 10505,
        19999, 65535}) {
    SCOPED_TRACE(type);
    const Frame frame = frame_of(type, "#a >raw 205 bob hi");
    const SessionMessagePlan result = plan(frame, UserLevel::Elite);
    EXPECT_EQ(result.step, HandlerStep::NotMine);
    EXPECT_FALSE(result.event.has_value());
  }
}

// The driver takes the extension types and 215 before it routes a frame, and the routing
// takes the share family before the table: a row for one of them would never run.
TEST(SessionMessagePlan, NoRowClaimsATypeTheSessionTakesFirst) {
  for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
    const auto type = static_cast<std::uint16_t>(number);
    if (!is_xkp_type(type) && !is_share_family_type(type) &&
        type != protocol::wire(protocol::MessageType::ResumeRequest)) {
      continue;
    }
    EXPECT_EQ(client_message(type), nullptr) << type;
  }
}

// A global user list request that is no text in the session's encoding is left to the
// rest of the chain (which has no row for it), in either encoding.
TEST(SessionMessagePlan, AGlobalUserListThatIsNoTextIsNotClaimed) {
  struct Case {
    std::string payload;
    bool utf8;
    HandlerStep step;
  };
  const Case cases[] = {
      {"bob \xFF", true, HandlerStep::NotMine},
      {"bob \x82", false, HandlerStep::NotMine},
      {"\x82\x60 -a", false, HandlerStep::HandOver},
      {"\x82\x60 -a", true, HandlerStep::NotMine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + (c.utf8 ? " utf8" : " cp932"));
    const SessionMessagePlan result = plan(frame_of(831, c.payload), UserLevel::Elite,
                                           std::nullopt, c.utf8);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.event.has_value(), c.step == HandlerStep::HandOver);
  }
}

TEST(SessionMessagePlan, ChannelCommandsAreHandedOverEvenWhenMalformed) {
  struct ChannelCommandRow {
    std::uint16_t type;
    SessionEventKind kind;
  };
  using Kinds = SessionEventKind;
  const std::vector<ChannelCommandRow> rows = {
      {8114, Kinds::ChannelCreate},  {820, Kinds::ChannelClear},
      {10207, Kinds::ChannelDrop},   {10211, Kinds::ChannelVoice},
      {10212, Kinds::ChannelVoice},  {10209, Kinds::ChannelMode},
      {420, Kinds::ChannelBan},      {422, Kinds::ChannelBan},
      {423, Kinds::ChannelBan},      {424, Kinds::ChannelBan},
      {8111, Kinds::ChannelBan},     {10204, Kinds::ChannelOperatorMutation},
      {10205, Kinds::ChannelOperatorMutation}};
  for (const ChannelCommandRow& row : rows) {
    for (const std::string payload : {"", "#a", "#a b c"}) {
      SCOPED_TRACE(std::to_string(row.type) + " [" + payload + "]");
      const SessionMessagePlan result = plan(frame_of(row.type, payload), UserLevel::User);
      ASSERT_EQ(result.step, HandlerStep::HandOver);
      ASSERT_TRUE(result.event.has_value());
      EXPECT_EQ(result.event->kind(), row.kind);
      EXPECT_EQ(result.event->client_message_type(), std::nullopt);
      EXPECT_TRUE(result.flush);
    }
  }
}

TEST(SessionMessagePlan, MalformedPublicTextIsDropped) {
  for (const std::string payload : {"", "#a", " #a hi", "#a ", "#a    ", "#a \t\r\n"}) {
    for (const std::uint16_t type : {402, 403}) {
      SCOPED_TRACE(std::to_string(type) + " [" + payload + "]");
      const Frame frame = frame_of(type, payload);
      const SessionMessagePlan result = plan(frame, UserLevel::Elite);
      EXPECT_EQ(result.step, HandlerStep::Drop);
      EXPECT_FALSE(result.event.has_value());
    }
  }
}

TEST(SessionMessagePlan, RawFrameCommandsInChannelText) {
  struct Case {
    std::string name;
    std::uint16_t type;
    std::string payload;
    std::optional<UserLevel> level;
    std::optional<std::string> note;
    std::optional<std::pair<std::uint16_t, std::string>> raw; // none: ordinary channel text
  };
  const auto raw = [](std::uint16_t type, std::string payload) {
    return std::optional<std::pair<std::uint16_t, std::string>>(
        std::pair(type, std::move(payload)));
  };
  const Case cases[] = {
      {"moderator, raw form", 402, "lobby >raw 205 bob hi there", UserLevel::Moderator,
       std::nullopt, raw(205, "bob hi there")},
      {"admin, capitals", 402, "lobby >RAW 205 bob hi", UserLevel::Admin, std::nullopt,
       raw(205, "bob hi")},
      {"elite, digit form", 402, "lobby >205 bob hi", UserLevel::Elite, std::nullopt,
       raw(205, "bob hi")},
      {"403 too", 403, "lobby >raw 10203", UserLevel::Moderator, std::nullopt, raw(10203, "")},
      // Any level may type one; the membership question and the typed frame's own
      // operation decide the rest.
      {"user", 402, "lobby >raw 205 bob hi", UserLevel::User, std::nullopt, raw(205, "bob hi")},
      {"leech", 402, "lobby >205 bob hi", UserLevel::Leech, std::nullopt, raw(205, "bob hi")},
      {"quoted type", 402, "lobby >raw \"205\" bob hi", UserLevel::User, std::nullopt,
       raw(205, "bob hi")},
      {"level unknown", 402, "lobby >raw 205 bob hi", std::nullopt, std::nullopt, std::nullopt},
      {"itself a raw frame", 402, "lobby >raw 205 bob hi", UserLevel::Elite, std::string("Lobby"),
       std::nullopt},
      {"type 0", 402, "lobby >raw 0 x", UserLevel::Elite, std::nullopt, std::nullopt},
      {"type 70000", 402, "lobby >70000 x", UserLevel::Elite, std::nullopt, std::nullopt},
      {"not a number", 402, "lobby >raw abc x", UserLevel::Elite, std::nullopt, std::nullopt},
      {"a chat command", 402, "lobby >me waves", UserLevel::Elite, std::nullopt, std::nullopt},
      {"plain text", 402, "lobby hello", UserLevel::Elite, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    SessionMessagePlan result = plan(frame, c.level, c.note);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->frame_note, c.note);
    if (!c.raw) {
      EXPECT_EQ(result.step, HandlerStep::HandOver);
      EXPECT_EQ(result.event->kind(), EventKind::ChannelText);
      EXPECT_FALSE(result.raw.has_value());
      continue;
    }
    EXPECT_EQ(result.step, HandlerStep::RawFrameCheck);
    EXPECT_EQ(result.event->kind(), EventKind::ChannelMemberName);
    const auto* channel = std::get_if<TextEventContent>(&result.event->content);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->text, "lobby");
    ASSERT_TRUE(result.raw.has_value());
    EXPECT_EQ(result.raw->message_type, c.raw->first);
    EXPECT_EQ(result.raw->payload.view(), c.raw->second);
  }
}

TEST(SessionMessagePlan, RawFrameChannelIsDecodedInTheSessionEncoding) {
  // "曲" as the channel name: CP932 bytes for a CP932 session, and the same bytes read as
  // UTF-8 (invalid there) for a UTF-8 session.
  const Frame frame = frame_of(402, "\x8b\xc8 >raw 205 bob hi");
  SessionMessagePlan cp932 = plan(frame, UserLevel::Moderator, std::nullopt, /*utf8=*/false);
  ASSERT_EQ(cp932.step, HandlerStep::RawFrameCheck);
  EXPECT_EQ(std::get<TextEventContent>(cp932.event->content).text, "\xe6\x9b\xb2");
  SessionMessagePlan utf8 = plan(frame, UserLevel::Moderator, std::nullopt, /*utf8=*/true);
  ASSERT_EQ(utf8.step, HandlerStep::RawFrameCheck);
  EXPECT_EQ(std::get<TextEventContent>(utf8.event->content).text, "\xef\xbf\xbd\xef\xbf\xbd");
  // The raw frame's payload shares the channel text's bytes.
  EXPECT_GE(cp932.raw->payload.data(), frame.payload.data());
  EXPECT_LE(cp932.raw->payload.data() + cp932.raw->payload.size(),
            frame.payload.data() + frame.payload.size());
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

// The ignore list is answered by a frame stream: claimed by its decoder, whatever the
// payload of a list or a clear; an add or remove without a name is the malformed refusal.
TEST(SessionMessagePlan, TheIgnoreListIsAStreamHandOver) {
  for (const auto& [type, payload] : std::vector<std::pair<std::uint16_t, std::string>>{
           {320, ""}, {320, "bob"}, {326, "looks like a name"}, {322, "bob"}, {323, "two words"}}) {
    SCOPED_TRACE(std::to_string(type) + " [" + payload + "]");
    const Frame frame = frame_of(type, payload);
    const SessionMessagePlan result = plan(frame);
    ASSERT_EQ(result.step, HandlerStep::StreamHandOver);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->kind(), EventKind::IgnoreList);
    EXPECT_FALSE(result.flush);
    const auto* carried = std::get_if<FrameEventContent>(&result.event->content);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->frame.payload.view(), payload);
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

// The requests that act on one channel or another user, and MsgServ's: each goes over
// with the runtime's wait through a change of the shutdown watch; a channel setting, a
// kick, an invitation and a question about a user keep the frame's note (a raw frame is
// answered in the channel it was typed in), the others go without it; a malformed one,
// where its row reads it, becomes its refusal.
TEST(SessionMessagePlan, RequestsOfChannelsUsersAndMsgServBecomeTheirEvents) {
  // What the event carries: nothing, or the client's frame (type and payload).
  enum class Carries : std::uint8_t { Nothing, Frame };
  struct Case {
    std::uint16_t type;
    std::string payload;
    EventKind kind;
    Carries carries;
    HandlerStep step = HandlerStep::HandOver;
  };
  const Case cases[] = {
      {823, "#a 2", EventKind::ChannelLevel, Carries::Frame},
      {823, "", EventKind::ChannelLevel, Carries::Frame},
      {410, "#a a topic with spaces", EventKind::ChannelTopic, Carries::Frame},
      {410, "", EventKind::ChannelTopic, Carries::Frame},
      {826, "#a 20", EventKind::ChannelLimit, Carries::Frame},
      {829, "#a bob why", EventKind::ChannelKick, Carries::Frame},
      {829, "#a", EventKind::ChannelKick, Carries::Frame},
      {430, "bob #a", EventKind::ChannelInvite, Carries::Frame},
      {10210, "#a bob", EventKind::ChannelInvite, Carries::Frame},
      {432, "anything", EventKind::ForgetInvitation, Carries::Nothing},
      {603, "bob", EventKind::Whois, Carries::Frame},
      {603, "", EventKind::WhoisInvalidArguments, Carries::Nothing},
      {10121, "bob 1", EventKind::WhoWas, Carries::Frame},
      {10121, "", EventKind::WhoisInvalidArguments, Carries::Nothing},
      {640, "bob", EventKind::DirectBrowse, Carries::Frame},
      {641, "bob", EventKind::DirectBrowse, Carries::Frame},
      {640, "", EventKind::DirectBrowseInvalidArguments, Carries::Nothing},
      {619, "bob \"a file\" 3", EventKind::QueueLimit, Carries::Frame},
      {619, "bob", EventKind::QueueLimitInvalidArguments, Carries::Frame},
      {203, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {500, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {608, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {609, "bob \"c:\\a.mp3\"", EventKind::P2pDelivery, Carries::Frame},
      {203, "bob", EventKind::P2pDeliveryInvalidArguments, Carries::Frame},
      {218, "", EventKind::TransferStatus, Carries::Frame},
      {219, "", EventKind::TransferStatus, Carries::Frame},
      {220, "", EventKind::TransferStatus, Carries::Frame},
      {221, "", EventKind::TransferStatus, Carries::Frame},
      {8112, "x", EventKind::TransferStatus, Carries::Frame},
      {8113, "x", EventKind::TransferStatus, Carries::Frame},
      {400, "#music", EventKind::ChannelJoin, Carries::Frame, HandlerStep::MembershipHandOver},
      {401, "#music", EventKind::ChannelPart, Carries::Frame, HandlerStep::MembershipHandOver},
      {10500, "help", EventKind::MsgServCommand, Carries::Frame},
      {10504, "", EventKind::MsgServCommand, Carries::Frame},
  };
  const std::optional<std::string> note = "Lobby";
  const std::vector<std::uint16_t> noted{823, 410, 826, 829, 430, 10210, 603, 10121};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " [" + c.payload + "]");
    const Frame frame = frame_of(c.type, c.payload);
    const SessionMessagePlan result = plan(frame, UserLevel::Elite, note);
    const bool keeps_note = std::find(noted.begin(), noted.end(), c.type) != noted.end();
    ASSERT_EQ(result.step, c.step);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->kind(), c.kind);
    EXPECT_EQ(result.race, HandOverRace::Steady);
    EXPECT_FALSE(result.flush);
    EXPECT_EQ(result.gate, RegistrationGate::EndsSession);
    EXPECT_EQ(result.event->frame_note, keeps_note ? note : std::nullopt);
    // The common fields are the hand-over's to fill.
    EXPECT_FALSE(result.event->session.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.event->reply));
    if (c.carries == Carries::Nothing) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(result.event->content));
      continue;
    }
    const auto* carried = std::get_if<FrameEventContent>(&result.event->content);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->frame.message_type, c.type);
    EXPECT_EQ(carried->frame.payload.view(), c.payload);
  }
}

TEST(SessionMessagePlan, MsgServTextIsReadInTheSessionEncoding) {
  // "\x83\x65\x83\x58\x83\x67" is "テスト" in CP932; read as UTF-8 it is not valid.
  const std::string cp932("\x83\x65\x83\x58\x83\x67", 6);
  struct Case {
    bool utf8;
    std::string expected;
  };
  const Case cases[] = {
      {false, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"},
      {true, "\xef\xbf\xbd" "e\xef\xbf\xbdX\xef\xbf\xbdg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    const SessionMessagePlan result =
        plan(frame_of(10501, cp932), UserLevel::User, std::nullopt, c.utf8);
    ASSERT_TRUE(result.event.has_value());
    const auto* carried = std::get_if<FrameEventContent>(&result.event->content);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->frame.message_type, 10501);
    EXPECT_EQ(carried->frame.payload.view(), c.expected);
  }
}

} // namespace
} // namespace kestrum
