/*
 * Runs operator notices against logged-in sessions of several levels and mute masks, and checks
 * who receives a notice, how it reads and what is recorded about it. OperatorRoom ties the
 * registry, the readable outboxes and the runtime together; a test sends through the runtime and
 * then reads the outboxes session by session. The ban tests first check the wording and category
 * of an expiry notice by itself, then run the removal at login against a real ban table, and last
 * against a database that cannot be opened.
 */
#include "runtime/operator_notices_runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "login/refusals/ban_expiry_notice.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/console_action_log.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

// One message that holds one frame of type 404, so a notice split over two messages or sent twice
// does not compare equal.
Messages one_notice(const std::string& text) {
  return {{{404, text}}};
}

// Operators of every kind, each with an outbox the test reads.
struct OperatorRoom {
  // The harness comes first because the logins keep working on it: members are built in this order
  // and destroyed in reverse.
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
  SessionHandle moderator;
  SessionHandle all_muted;
  SessionHandle server_muted;
  SessionHandle sban_muted;
  SessionHandle cp932_admin;
  SessionHandle plain_user;

  OperatorRoom() {
    // The runtime shares the harness's registry, so a notice sent through it reaches the sessions
    // logged in below. The server name set here is the one the notices and records show as their
    // source.
    testing::set_up_event_runtime(runtime, harness.registry,
                                  {.max_payload = 65535, .server_name = "nap.example"});
    moderator = logins.login({.name = "mod", .level = UserLevel::Moderator});
    // A set bit in mode_mask mutes that category. With every bit set, this session still gets a
    // notice that has no category.
    all_muted =
        logins.login({.name = "muted", .level = UserLevel::Elite, .mode_mask = ~std::uint64_t{0}});
    server_muted = logins.login(
        {.name = "noserver", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeServer});
    sban_muted = logins.login(
        {.name = "nosban", .level = UserLevel::Moderator, .mode_mask = protocol::kUserModeSban});
    // The false makes this session take its text in the code page instead of UTF-8, so a notice
    // must be converted for it and that can fail.
    cp932_admin = logins.login({.name = "sjis", .level = UserLevel::Admin}, false);
    plain_user = logins.login({.name = "user", .level = UserLevel::User});
  }
};

TEST(OperatorNotices, CategoryDecidesWhichOperatorsGetTheNotice) {
  OperatorRoom room;
  EXPECT_TRUE(
      operator_notice_privileged_target(room.runtime, std::nullopt, "to all", std::nullopt));
  for (const SessionHandle& handle :
       {room.moderator, room.all_muted, room.server_muted, room.sban_muted, room.cp932_admin}) {
    EXPECT_EQ(room.logins.messages(handle), one_notice("to all"));
  }
  EXPECT_TRUE(room.logins.messages(room.plain_user).empty());

  EXPECT_TRUE(operator_notice_privileged_target(room.runtime, protocol::kUserModeServer, "servers",
                                                std::nullopt));
  // Reading an outbox also empties it: "to all" was read above and does not appear again beside
  // "servers".
  for (const SessionHandle& handle : {room.moderator, room.sban_muted, room.cp932_admin}) {
    EXPECT_EQ(room.logins.messages(handle), one_notice("servers"));
  }
  for (const SessionHandle& handle : {room.all_muted, room.server_muted, room.plain_user}) {
    EXPECT_TRUE(room.logins.messages(handle).empty());
  }
}

TEST(OperatorNotices, ATextAnOperatorsCodePageCannotHoldIsReported) {
  OperatorRoom room;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // One recipient who cannot be served makes the result false, but the others are still served:
  // the moderator gets the text unchanged, the code page session gets nothing, and one line
  // reports it.
  EXPECT_FALSE(operator_notice_privileged_target(room.runtime, protocol::kUserModeServer,
                                                 "smile \xF0\x9F\x98\x80", std::nullopt));
  EXPECT_TRUE(room.logins.messages(room.cp932_admin).empty());
  EXPECT_EQ(room.logins.messages(room.moderator), one_notice("smile \xF0\x9F\x98\x80"));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED wallop-encoding\n"});
}

TEST(OperatorNotices, ServerLinkNoticeNamesTheActorAndTheHost) {
  struct Case {
    bool delink_requested;
    ProtocolLanguage language;
    std::string text;
  };
  const std::vector<Case> cases{
      {true, ProtocolLanguage::English,
       "Disconnected from hub.example - disconnect requested by alice."},
      {false, ProtocolLanguage::English, "alice killed server hub.example."},
  };
  for (const Case& c : cases) {
    // A new room for each case keeps the outboxes free of the notice before it.
    OperatorRoom room;
    room.runtime.language = c.language;
    EXPECT_TRUE(
        operator_notice_server_link(room.runtime, c.delink_requested, "alice", "hub.example"));
    EXPECT_EQ(room.logins.messages(room.moderator), one_notice(c.text));
    // Link notices belong to the server category, so the session that muted it stays without one.
    EXPECT_TRUE(room.logins.messages(room.server_muted).empty());
  }
}

TEST(OperatorNotices, ConfigVariableNoticeGoesToVarSubscribers) {
  OperatorRoom room;
  // This session mutes the category under test, while server_muted mutes a different one and must
  // still get the notice. Together they show that the right bit is looked at.
  const SessionHandle var_muted = room.logins.login(
      {.name = "novar", .level = UserLevel::Moderator, .mode_mask = protocol::kUserModeVar});
  operator_notice_config_variable(room.runtime, "alice changed motd to hi",
                                  NoticeFields(24, 1, "alice", "motd"));
  EXPECT_EQ(room.logins.messages(room.server_muted), one_notice("alice changed motd to hi"));
  EXPECT_TRUE(room.logins.messages(var_muted).empty());
}

// Each notice is one admin.action record: the console user as its user, the category's
// mode token (null without one) and, for a notice with fields, its display document.
TEST(OperatorNotices, EachNoticeIsRecordedAsAnAdminAction) {
  using testing::member;
  OperatorRoom room;
  testing::OperationLogFixture log;
  // Recording must be attached before the first notice, since the checks below read the log after
  // each one.
  testing::record_console_actions(room.runtime, log);

  NoticeFields ban(9, 0, "nap.example", "flooder");
  ban.fields.emplace_back(0, "flood");
  // Index 200 has no field name, so this entry is left out and the display document lists the
  // reason alone.
  ban.fields.emplace_back(200, "beyond the field names");
  ASSERT_TRUE(operator_notice_privileged_target(room.runtime, protocol::kUserModeSban, "banned",
                                                std::move(ban)));
  // Each call to only_event() expects one record since the last call, so every notice sent below
  // has to be followed by a read.
  JsonValue event = log.only_event();
  EXPECT_EQ(member(event, "messageKey"), JsonValue("admin.action"));
  EXPECT_EQ(member(event, "actor"), JsonValue("Console"));
  JsonValue fields = member(event, "fields");
  EXPECT_EQ(member(fields, "username"), JsonValue("Console"));
  EXPECT_EQ(member(fields, "mode"), JsonValue("SBAN"));
  EXPECT_EQ(member(fields, "notice"), JsonValue("banned"));
  EXPECT_EQ(member(fields, "display"),
            *JsonValue::from_json_text(R"({"details":[{"field":"reason","value":"flood"}],)"
                                       R"("kind":"banAdd","sourceKind":"server",)"
                                       R"("sourceName":"nap.example","target":"flooder"})"));

  // A user's action names the user, whether or not its fields ask for self-attribution;
  // one on themselves names the server instead.
  ASSERT_TRUE(operator_notice_server_link(room.runtime, true, "alice", "hub.example"));
  fields = member(log.only_event(), "fields");
  EXPECT_EQ(member(member(fields, "display"), "sourceKind"), JsonValue("actor"));
  EXPECT_EQ(member(member(fields, "display"), "sourceName"), JsonValue("alice"));
  EXPECT_EQ(member(member(fields, "display"), "kind"), JsonValue("serverDelink"));
  // The second number is 0 here where other notices pass 1, yet alice is still named as the actor
  // because the target is bob. The bare bit 0x200 is recorded under its token KILL.
  ASSERT_TRUE(operator_notice_privileged_target(room.runtime, std::uint64_t{0x200}, "killed",
                                                NoticeFields(5, 0, "alice", "bob")));
  fields = member(log.only_event(), "fields");
  EXPECT_EQ(member(fields, "mode"), JsonValue("KILL"));
  EXPECT_EQ(member(member(fields, "display"), "sourceKind"), JsonValue("actor"));
  // The two names differ only in case and still count as the same user, so the record shows the
  // server as the source. No category is passed, which makes the mode null.
  auto [cloak_text, cloak] = render_cloak_notice(ProtocolLanguage::English, "Alice", true, "alice");
  ASSERT_TRUE(operator_notice_privileged_target(room.runtime, std::nullopt, cloak_text,
                                                std::move(cloak)));
  fields = member(log.only_event(), "fields");
  EXPECT_EQ(member(fields, "mode"), JsonValue());
  EXPECT_EQ(member(member(fields, "display"), "sourceKind"), JsonValue("server"));
  EXPECT_EQ(member(member(fields, "display"), "sourceName"), JsonValue("nap.example"));

  // No fields: no display document; a kind beyond the vocabulary: none either.
  ASSERT_TRUE(operator_notice_privileged_target(room.runtime, protocol::kUserModeServer, "plain",
                                                std::nullopt));
  const JsonValue plain_fields = member(log.only_event(), "fields"); // if_object points into it
  const JsonValue::Object* plain = plain_fields.if_object();
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->contains("display"));
  EXPECT_EQ(notice_display_document(NoticeFields(250, 0, "a", "b"), "nap.example"), std::nullopt);

  // The record is made also when no operator can be reached.
  room.runtime.registry.reset();
  EXPECT_FALSE(operator_notice_privileged_target(room.runtime, protocol::kUserModeServer, "nobody",
                                                 std::nullopt));
  EXPECT_EQ(member(member(log.only_event(), "fields"), "notice"), JsonValue("nobody"));
}

// The expiry lies 60 seconds after the ban, but the notice counts from banned_at, so the cases can
// set the elapsed time through that value alone.
BanRecord ban(std::string user, std::string address, std::string admin, std::int64_t banned_at) {
  BanRecord record;
  record.id = std::string(16, 'b');
  record.user_mask = std::move(user);
  record.address_mask = std::move(address);
  record.admin = std::move(admin);
  record.banned_at = banned_at;
  record.expires_at = banned_at + 60;
  record.reason = "spam";
  return record;
}

TEST(BanExpiryNotice, CategoryTargetAndElapsedTime) {
  struct Case {
    BanRecord ban;
    std::uint64_t category;
    std::string text;
  };
  const std::int64_t now = 1'000'000;
  // The category follows the admin's name: the prefix "server:" in any case gives SBAN, even with
  // nothing after it, while "servers:x", "server" and an empty name give MBAN. Days appear only
  // when there are some: 90000 s is 86400 + 3600, so 1d 1h 0m 0s, and 3661 s is 1h 1m 1s. A ban
  // dated 500 s in the future counts as 0 s, not as a negative time.
  const std::vector<Case> cases{
      {ban("bob", "*", "alice", now - 90), protocol::kUserModeMban,
       "nap.example removed ban on bob!* (spam): expired after 0h 1m 30s"},
      {ban("*", "10.0.0.1", "server:hub", now - 3661), protocol::kUserModeSban,
       "nap.example removed ban on *!10.0.0.1 (spam): expired after 1h 1m 1s"},
      {ban("*", "*", "SERVER:hub", now - 90000), protocol::kUserModeSban,
       "nap.example removed ban on *!* (spam): expired after 1d 1h 0m 0s"},
      {ban("bob", "*", "Server:", now), protocol::kUserModeSban,
       "nap.example removed ban on bob!* (spam): expired after 0h 0m 0s"},
      {ban("bob", "*", "servers:x", now), protocol::kUserModeMban,
       "nap.example removed ban on bob!* (spam): expired after 0h 0m 0s"},
      {ban("bob", "*", "server", now), protocol::kUserModeMban,
       "nap.example removed ban on bob!* (spam): expired after 0h 0m 0s"},
      {ban("bob", "*", "", now + 500), protocol::kUserModeMban,
       "nap.example removed ban on bob!* (spam): expired after 0h 0m 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ban.admin);
    const BanExpiryNotice notice =
        ban_expiry_notice(ProtocolLanguage::English, "nap.example", c.ban, now);
    EXPECT_EQ(notice.category, c.category);
    EXPECT_EQ(notice.text, c.text);
    const std::string target = c.ban.user_mask + "!" + c.ban.address_mask;
    // The source is the server, whoever set the ban, and the target is the user and address masks
    // joined by "!".
    EXPECT_EQ(notice.fields, NoticeFields(11, 0, "nap.example", target));
  }
}

// The times are stored both as seconds and as UTC text, and both forms are made from the same
// value so that they agree. The id repeats one letter 16 times, so bans stored together need
// different letters.
NewBan stored_ban(char id, std::string user, std::string admin, std::int64_t banned_at,
                  std::int64_t expires_at) {
  NewBan ban;
  ban.id = std::string(16, id);
  ban.username = std::move(user);
  ban.admin = std::move(admin);
  ban.reason = "spam";
  ban.banned_at = banned_at;
  ban.banned_at_utc = format_utc_timestamp(banned_at).value();
  ban.expires_at = expires_at;
  ban.expires_at_utc = format_utc_timestamp(expires_at).value();
  return ban;
}

TEST(BanExpiryAtLogin, RemovesExpiredBansAndTellsTheirSubscribers) {
  testing::AccountDatabase accounts;
  const std::int64_t now = 1'700'000'000;
  // Against now, "late" ran out 1 s ago, "early" 10 s ago, and "edge" runs out at now itself.
  // "late" is inserted before "early", so notices in insertion order would fail the check below.
  ASSERT_TRUE(
      insert_ban(accounts.database(), stored_ban('a', "late", "alice", now - 120, now - 1)));
  ASSERT_TRUE(
      insert_ban(accounts.database(), stored_ban('b', "early", "server:hub", now - 600, now - 10)));
  ASSERT_TRUE(insert_ban(accounts.database(), stored_ban('c', "edge", "alice", now - 60, now)));

  boost::asio::io_context io;
  BlockingPool pool(4);
  auto authority = LoginAuthority::create(pool, accounts.database(), 1);
  ASSERT_TRUE(authority.has_value());
  // The room is declared after the accounts and the pool, so the authority it will hold is
  // destroyed before them.
  OperatorRoom room;
  room.runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*authority));

  testing::run_coro(io, [&] { return expire_bans_at_login(room.runtime, now); });
  // Removal order is banned-at order; each ban goes to its own category.
  EXPECT_EQ(
      room.logins.messages(room.moderator),
      (Messages{{{404, "nap.example removed ban on early!* (spam): expired after 0h 10m 0s"}},
                {{404, "nap.example removed ban on late!* (spam): expired after 0h 2m 0s"}}}));
  // The ban on "early" was set by "server:hub" and goes out as SBAN, which this session mutes;
  // "late" was set by alice and still reaches it.
  EXPECT_EQ(room.logins.messages(room.sban_muted),
            one_notice("nap.example removed ban on late!* (spam): expired after 0h 2m 0s"));

  // The ban that expires this very second stays until a later login.
  const auto edge = find_ban(accounts.database(), "edge");
  ASSERT_TRUE(edge.has_value());
  EXPECT_TRUE(edge->has_value());
  EXPECT_FALSE(find_ban(accounts.database(), "late")->has_value());

  // A second run at the same time finds nothing more to remove, so no notice is repeated. One
  // second later "edge" is past its expiry and was set 61 s before, hence 0h 1m 1s.
  testing::run_coro(io, [&] { return expire_bans_at_login(room.runtime, now); });
  EXPECT_TRUE(room.logins.messages(room.moderator).empty());
  testing::run_coro(io, [&] { return expire_bans_at_login(room.runtime, now + 1); });
  EXPECT_EQ(room.logins.messages(room.moderator),
            one_notice("nap.example removed ban on edge!* (spam): expired after 0h 1m 1s"));
}

TEST(BanExpiryAtLogin, AnUnavailableDatabaseWritesOneLineAndTheLoginGoesOn) {
  const testing::ScratchDir dir;
  boost::asio::io_context io;
  BlockingPool pool(2);
  // The directory "missing" does not exist, so the database cannot be opened. Creating the
  // authority succeeds all the same, and the failure first shows when the bans are read at login.
  auto authority = LoginAuthority::create(
      pool, Database::without_migration(dir.file("missing") / "main.sqlite"), 1);
  ASSERT_TRUE(authority.has_value());
  OperatorRoom room;
  room.runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*authority));
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // The coroutine must finish normally here: the failure ends in a diagnostic line, not in an
  // error that would stop the login, and operators are told nothing.
  testing::run_coro(io, [&] { return expire_bans_at_login(room.runtime, 1'700'000'000); });
  EXPECT_EQ(lines, std::vector<std::string>{"OPENNAP_BAN_EXPIRY_DEGRADED persistence\n"});
  EXPECT_TRUE(room.logins.messages(room.moderator).empty());
}

} // namespace
} // namespace kestrum
