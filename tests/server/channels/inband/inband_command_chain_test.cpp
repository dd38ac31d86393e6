#include "channels/inband_command_chain.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "server/channels/inband/inband_command_bench.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum::testing {
namespace {

const std::vector<DecodedFrame> kNothing;

std::vector<std::string> texts_of(const std::vector<DecodedFrame>& frames,
                                  const std::string& channel = "#Music") {
  std::vector<std::string> texts;
  const std::string prefix = channel + " Server ";
  for (const DecodedFrame& frame : frames) {
    EXPECT_EQ(frame.type, 403);
    EXPECT_TRUE(frame.payload.starts_with(prefix)) << frame.payload;
    texts.push_back(frame.payload.substr(std::min(prefix.size(), frame.payload.size())));
  }
  return texts;
}

bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// Lines the chain does not take, and lines every member gets an empty answer for.
TEST(InbandCommandChainTest, LinesThatAreNotCommandsGoOnToTheChannel) {
  InbandBench b;
  const SessionHandle alice = b.user("Alice");
  for (const char* line : {"hello", ">123", ">", "> hello", ">kw something", ">raw 402 x",
                           ">kick\tbob"}) {
    const InbandOutcome outcome = b.say(alice, line);
    if (std::string_view(line) == ">kick\tbob") {
      // A tab is part of the word: an unknown command.
      EXPECT_EQ(outcome.completion, EventCompletion::Completed);
      ASSERT_TRUE(outcome.reply.has_value());
      EXPECT_EQ(texts_of(*outcome.reply),
                std::vector<std::string>{"Unknown command \"kick\tbob\". Type \">help\" for list of commands"})
          << "a tab inside the word";
      continue;
    }
    EXPECT_EQ(outcome.completion, std::nullopt) << line;
    EXPECT_EQ(outcome.reply, std::nullopt) << line;
  }
  EXPECT_TRUE(b.follow_ups->calls.empty());
}

TEST(InbandCommandChainTest, TheGateAnswersNonMembersEmptyAndFailsWithoutARegistry) {
  InbandBench b;
  (void)b.user("Alice");
  const SessionHandle bob = b.user("Bob", UserLevel::User, std::nullopt);
  for (const char* line : {">foo bar", ">help", ">kick carol", ">admin debug", ">server help",
                           ">motd", ">version"}) {
    const InbandOutcome outcome = b.say(bob, line);
    EXPECT_EQ(outcome.completion, EventCompletion::Completed) << line;
    EXPECT_EQ(outcome.reply, kNothing) << line;
  }
  // >say needs no membership and answers nothing.
  EXPECT_EQ(b.say(bob, ">say anything").reply, kNothing);
  EXPECT_TRUE(b.follow_ups->calls.empty());

  b.runtime.channel_registry = nullptr;
  const InbandOutcome failed = b.say(bob, ">foo");
  EXPECT_EQ(failed.completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(failed.reply, std::nullopt);
}

TEST(InbandCommandChainTest, UnknownWordsAreAnsweredByFamilyAndLevel) {
  InbandBench b;
  const SessionHandle user = b.user("Alice");
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  struct Row {
    SessionHandle who;
    std::string line;
    std::string text;
  };
  const Row rows[] = {
      {user, ">foo bar", "Unknown command \"foo\". Type \">help\" for list of commands"},
      {user, ">admin frobnicate", "permission denied"},
      {mod, ">admin frobnicate", "Unknown command \"frobnicate\". Type \">admin help\" for list of commands"},
      {user, ">server frob", "permission denied"},
      {mod, ">Server FROB", "Unknown command \"frob\". Type \">server help\" for list of commands"},
  };
  for (const Row& row : rows) {
    const InbandOutcome outcome = b.say(row.who, row.line);
    EXPECT_EQ(outcome.completion, EventCompletion::Completed) << row.line;
    EXPECT_EQ(outcome.reply, server_lines({row.text})) << row.line;
  }
  // A word that is not valid UTF-8 is not repeated back.
  EXPECT_EQ(b.say(user, ">fo\xFF").reply, kNothing);
}

TEST(InbandCommandChainTest, ChannelHelpFollowsLevelOperatorRightsAndTopicMode) {
  InbandBench b;
  const SessionHandle user = b.user("Alice");
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  const SessionHandle console = b.user("Console", UserLevel::Console);

  const auto help = [&](const SessionHandle& who, std::string alias = {}) {
    const InbandOutcome outcome = b.say(who, ">help", "#music", std::move(alias));
    EXPECT_EQ(outcome.completion, EventCompletion::Completed);
    return texts_of(outcome.reply.value_or(kNothing));
  };
  const std::vector<std::string> plain = help(user);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(plain.front().ends_with(" help."));
  EXPECT_EQ(plain.back(), ".");
  EXPECT_FALSE(has_line(plain, ">kick"));
  EXPECT_FALSE(has_line(plain, ">topic"));
  EXPECT_FALSE(has_line(plain, ">admin"));
  EXPECT_FALSE(has_line(plain, ">cls"));

  const std::vector<std::string> moderator = help(mod);
  EXPECT_TRUE(has_line(moderator, ">kick"));
  EXPECT_TRUE(has_line(moderator, ">topic"));
  EXPECT_TRUE(has_line(moderator, ">admin"));

  const std::vector<std::string> console_help = help(console);
  EXPECT_TRUE(has_line(console_help, ">cls"));
  EXPECT_FALSE(console_help.front().ends_with(" help."));

  ASSERT_TRUE(b.channels.registry->apply_channel_modes("#Music", 8, false).has_value());
  const std::vector<std::string> topic_open = help(user);
  EXPECT_TRUE(has_line(topic_open, ">topic"));
  EXPECT_FALSE(has_line(topic_open, ">kick"));

  // ">raw" alone is the help too; the alias line follows the ">invite" line.
  EXPECT_EQ(texts_of(b.say(user, ">raw   ").reply.value_or(kNothing)), topic_open);
  const std::vector<std::string> aliased = help(user, "inv");
  const auto invite = std::find_if(aliased.begin(), aliased.end(),
                                   [](const std::string& line) { return line.starts_with(">invite"); });
  ASSERT_NE(invite, aliased.end());
  ASSERT_NE(invite + 1, aliased.end());
  EXPECT_TRUE((invite + 1)->starts_with(">inv <user>"));
  EXPECT_EQ(aliased.size(), topic_open.size() + 1);
}

TEST(InbandCommandChainTest, AdminAndServerHelpFollowTheLevel) {
  InbandBench b;
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  const SessionHandle admin = b.user("Ad", UserLevel::Admin);
  const SessionHandle elite = b.user("El", UserLevel::Elite);
  const SessionHandle console = b.user("Con", UserLevel::Console);
  const auto lines = [&](const SessionHandle& who, const char* line) {
    return texts_of(b.say(who, line).reply.value_or(kNothing));
  };
  EXPECT_EQ(lines(b.user("Al"), ">admin"), std::vector<std::string>{"permission denied"});
  EXPECT_FALSE(has_line(lines(mod, ">admin"), ">admin announce"));
  EXPECT_TRUE(has_line(lines(mod, ">a help"), ">admin kill"));
  const std::vector<std::string> admin_help = lines(admin, ">admin help");
  EXPECT_TRUE(has_line(admin_help, ">admin set <variable> \t\t\t- show variable"));
  EXPECT_FALSE(has_line(admin_help, ">admin set <variable> [value]"));
  const std::vector<std::string> elite_help = lines(elite, ">admin help");
  EXPECT_TRUE(has_line(elite_help, ">admin set <variable> [value]"));
  EXPECT_FALSE(has_line(elite_help, ">admin set <variable> \t\t\t- show variable"));
  const std::vector<std::string> console_help = lines(console, ">admin help");
  EXPECT_FALSE(console_help.front().ends_with(" help."));
  EXPECT_EQ(console_help.back(), ".");

  const std::vector<std::string> server_mod = lines(mod, ">s");
  EXPECT_TRUE(has_line(server_mod, ">server lag"));
  EXPECT_FALSE(has_line(server_mod, ">server connect"));
  EXPECT_TRUE(has_line(lines(admin, ">server help"), ">server connect"));
  EXPECT_FALSE(has_line(lines(admin, ">server help"), ">server list"));
  EXPECT_TRUE(has_line(lines(elite, ">server help"), ">server list"));
  EXPECT_EQ(lines(console, ">server help").back(), ".");
}

// Follow-ups: what each command runs, with what payload and route.
TEST(InbandCommandChainTest, CommandsRunTheEventsTheyStandFor) {
  struct Row {
    std::string line;
    UserLevel level;
    SessionEventKind kind;
    std::uint16_t message_type;
    std::string payload;
    bool routed;
  };
  const Row rows[] = {
      {">kick bob", UserLevel::User, SessionEventKind::ChannelKick, 829, "#Music bob", true},
      {">KICK bob spam", UserLevel::User, SessionEventKind::ChannelKick, 829, "#Music bob spam", true},
      {">topic", UserLevel::User, SessionEventKind::ChannelTopic, 410, "#Music", true},
      {">level 2", UserLevel::User, SessionEventKind::ChannelLevel, 823, "#Music 2", true},
      {">op a b", UserLevel::User, SessionEventKind::ChannelOperatorMutation, 10204, "#Music a b", true},
      {">unvoice a", UserLevel::User, SessionEventKind::ChannelVoice, 10212, "#Music a", true},
      {">invite dave", UserLevel::User, SessionEventKind::ChannelInvite, 10210, "#Music dave", true},
      {">mode +topic  ", UserLevel::User, SessionEventKind::ChannelMode, 10209, "#Music +topic", true},
      {">msg", UserLevel::User, SessionEventKind::InvalidArgumentsNotice, 205, "", true},
      {">msg dave hi there", UserLevel::User, SessionEventKind::PrivateMessage, 205, "dave hi there", true},
      {">drop   ", UserLevel::Moderator, SessionEventKind::ChannelDrop, 10207, "#Music", true},
      {">drop spam", UserLevel::Moderator, SessionEventKind::ChannelDrop, 10207, "#Music spam", true},
      {">remove #other spam", UserLevel::Moderator, SessionEventKind::ChannelDrop, 10207, "#other spam", true},
      {">clear bye", UserLevel::Moderator, SessionEventKind::ChannelClear, 820, "#Music bye", true},
      {">whois carol", UserLevel::User, SessionEventKind::Whois, 603, "carol", true},
      {">um -error", UserLevel::User, SessionEventKind::UserMode, 10203, "-error", true},
      {">ss carol", UserLevel::User, SessionEventKind::WhichServer, 10119, "carol", true},
      {">lf", UserLevel::User, SessionEventKind::Friend, 8115, "list", true},
      {">ghost", UserLevel::User, SessionEventKind::Ghost, 8120, "", true},
      {">ban bob", UserLevel::User, SessionEventKind::ChannelBan, 422, "#Music bob", true},
      {">banlist", UserLevel::User, SessionEventKind::ChannelBan, 420, "#Music", true},
      {">me", UserLevel::User, SessionEventKind::ChannelEmote, 824, "#Music", true},
      {">o hello ops", UserLevel::User, SessionEventKind::ChannelWallop, 10208, "#Music hello ops", true},
      {">opme waves", UserLevel::User, SessionEventKind::ChannelOperatorEmote, 8118, "#Music waves", true},
      {">wallop hear me", UserLevel::Moderator, SessionEventKind::Wallop, 627, "hear me", false},
      {">announce all", UserLevel::Admin, SessionEventKind::Announcement, 628, "all", false},
      {">a KILL bob flooding", UserLevel::Admin, SessionEventKind::UserKill, 610, "bob flooding", true},
      {">admin level bob 2", UserLevel::Admin, SessionEventKind::SetUserLevel, 606, "bob 2", true},
      {">admin software", UserLevel::Moderator, SessionEventKind::ClientVersionStats, 10118, "", true},
      {">server kill hub2", UserLevel::Moderator, SessionEventKind::ServerControl, 10111, "hub2", true},
      {">s connect  hub:8888 ", UserLevel::Moderator, SessionEventKind::ServerControl, 10100, "hub:8888", true},
      {">server links", UserLevel::Moderator, SessionEventKind::LinkedServerList, 10112, "", true},
      {">server setpasswords x", UserLevel::Moderator, SessionEventKind::ServerPasswordsReset, 8125, "x", true},
  };
  for (const Row& row : rows) {
    InbandBench b;
    b.follow_ups->answer = {protocol::SharedBytes::copy_of(std::string("\x02\x00\x94\x01ok", 6))};
    const SessionHandle who = b.user("Alice", row.level);
    const InbandOutcome outcome = b.say(who, row.line);
    ASSERT_EQ(b.follow_ups->calls.size(), 1U) << row.line;
    const auto& call = b.follow_ups->calls[0];
    EXPECT_EQ(call.kind, row.kind) << row.line;
    EXPECT_EQ(call.message_type, row.message_type) << row.line;
    EXPECT_EQ(call.payload, row.payload) << row.line;
    EXPECT_EQ(call.route, row.routed ? std::optional<std::string>("#Music") : std::nullopt) << row.line;
    // The follow-up answered on the line's own reply.
    EXPECT_EQ(outcome.completion, EventCompletion::Completed) << row.line;
    EXPECT_EQ(outcome.reply, (std::vector<DecodedFrame>{{404, "ok"}})) << row.line;
  }
}

TEST(InbandCommandChainTest, AFollowUpsCompletionIsTheLines) {
  InbandBench b;
  const SessionHandle alice = b.user("Alice");
  b.follow_ups->completion = EventCompletion::RuntimeFailure;
  const InbandOutcome outcome = b.say(alice, ">kick bob");
  EXPECT_EQ(outcome.completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(outcome.reply, std::nullopt);

  // Without an executor the follow-up is answered empty.
  b.runtime.follow_ups = nullptr;
  EXPECT_EQ(b.say(alice, ">kick bob").reply, kNothing);
}

TEST(InbandCommandChainTest, UsageChecksAnswerInsteadOfRunning) {
  InbandBench b;
  const SessionHandle admin = b.user("Alice", UserLevel::Admin);
  const SessionHandle user = b.user("Bob");
  struct Row {
    SessionHandle who;
    std::string line;
    std::string text;
  };
  const Row rows[] = {
      {user, ">kick", "Proper syntax: >kick <user> [reason]"},
      {user, ">ban", "Proper syntax: >ban <user>"},
      {user, ">op  ", "Proper syntax: >op <user> [<user2> ...]"},
      {user, ">remove", "Proper syntax: >remove <channel> [reason]"},
      {admin, ">admin kill", "Proper syntax: >admin kill <jerk> [reason]"},
      {user, ">admin kill", "Proper syntax: >admin kill <jerk> [reason]"},
      {admin, ">admin level bob", "Proper syntax: >admin level <user> <level>"},
      {admin, ">admin friends", "Proper syntax: >admin friends add|remove|list [user]"},
      {user, ">admin ban bob", "permission denied"},
      {user, ">wallop hi", "permission denied"},
      {b.user("Mo", UserLevel::Moderator), ">announce hi", "permission denied"},
      {admin, ">server ping", "Proper syntax: >server ping <server> [<server2> ...]"},
      {admin, ">server connect   ", "Proper syntax: >server connect <server>[:<port>]"},
      {admin, ">server remove", "Proper syntax: >server remove <server>"},
      {admin, ">admin ip", "Proper syntax: >admin ip <user>"},
      {admin, ">admin passmail  ", "Proper syntax: >admin passmail <nick>"},
      {user, ">admin passmail alice", "permission denied"},
      {b.user("Eve", UserLevel::Admin), ">admin cycle", "permission denied"},
      {user, ">oplist", "permission denied"},
  };
  for (const Row& row : rows) {
    const InbandOutcome outcome = b.say(row.who, row.line);
    EXPECT_EQ(outcome.completion, EventCompletion::Completed) << row.line;
    EXPECT_EQ(outcome.reply, server_lines({row.text})) << row.line;
  }
  EXPECT_TRUE(b.follow_ups->calls.empty());
  EXPECT_TRUE(b.mail->requests.empty());
}

TEST(InbandCommandChainTest, PartRunsThroughItsOwnReplyAndReleasesTheNotices) {
  InbandBench b;
  const SessionHandle alice = b.user("Alice");
  b.follow_ups->answer = {protocol::SharedBytes::copy_of(std::string("\x06\x00\x91\x01#Music", 10))};
  const InbandOutcome outcome = b.say(alice, ">part  ");
  ASSERT_EQ(b.follow_ups->calls.size(), 1U);
  EXPECT_EQ(b.follow_ups->calls[0].kind, SessionEventKind::ChannelPart);
  EXPECT_EQ(b.follow_ups->calls[0].payload, "#Music");
  EXPECT_EQ(outcome.reply, (std::vector<DecodedFrame>{{401, "#Music"}}));
  EXPECT_TRUE(b.follow_ups->released);
}

TEST(InbandCommandChainTest, CommandsThatAnswerThemselves) {
  InbandBench b;
  const SessionHandle user = b.user("Alice");
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  b.runtime.console_username.store("Operator");
  EXPECT_EQ(b.say(user, ">version").reply, server_lines({std::string(server_version_string())}));
  EXPECT_EQ(b.say(user, ">console").reply, server_lines({"Operator"}));
  EXPECT_EQ(b.say(user, ">level").reply, server_lines({"channel level is User"}));
  EXPECT_EQ(b.say(user, ">limit  ").reply, server_lines({"channel limit is 100"}));
  EXPECT_EQ(b.say(mod, ">oplist").reply, server_lines({"."}));
  // Without a point store only the usage line.
  EXPECT_EQ(b.say(user, ">point").reply,
            server_lines({">point <user> <point> [reason]\t\t- give points to user"}));
  // The channel's message of the day: any case, a space first and further words.
  const InbandOutcome motd = b.say(user, "> MOTD please");
  EXPECT_EQ(motd.completion, EventCompletion::Completed);
  EXPECT_TRUE(motd.reply.has_value());
  EXPECT_TRUE(b.follow_ups->calls.empty());
}

TEST(InbandCommandChainTest, RedirectReachesEveryClientSessionAndNoConsole) {
  InbandBench b;
  const SessionHandle elite = b.user("El", UserLevel::Elite);
  const SessionHandle other = b.user("Bob", UserLevel::User, std::nullopt);
  const SessionHandle console = b.user("Con", UserLevel::Console, std::nullopt);
  (void)b.received(elite);
  (void)b.received(other);

  EXPECT_EQ(b.say(elite, ">admin redirect hub").reply,
            server_lines({"Proper syntax: >admin redirect <server> <port>"}));
  const InbandOutcome sent = b.say(elite, ">admin redirect  hub.example 8888");
  EXPECT_EQ(sent.reply, kNothing);
  const std::vector<DecodedFrame> redirect{{821, " hub.example 8888"}};
  EXPECT_EQ(b.received(elite), redirect);
  EXPECT_EQ(b.received(other), redirect);
  EXPECT_EQ(b.received(console), kNothing);

  EXPECT_EQ(b.say(elite, ">admin cycle").reply,
            server_lines({"Proper syntax: >admin cycle <metaserver>"}));
  EXPECT_EQ(b.say(elite, ">admin cycle meta").reply, kNothing);
  EXPECT_EQ(b.received(other), (std::vector<DecodedFrame>{{822, "meta"}}));
}

TEST(InbandCommandChainTest, DebugBlockedReglistAndIp) {
  InbandBench b;
  const SessionHandle mod =
      b.user("Mo", UserLevel::Moderator, "#Music", Ipv4Octets{127, 0, 0, 1});
  const SessionHandle admin = b.user("Ad", UserLevel::Admin);
  auto links = std::make_shared<testing::ScriptedLinkQueries>();
  links->servers = {{.name = "hub1", .via = ""}, {.name = "hub2", .via = "hub1"}};
  b.runtime.link_queries->hook = links;

  const std::vector<std::string> debug = texts_of(b.say(mod, ">admin debug").reply.value_or(kNothing));
  ASSERT_EQ(debug.size(), 13U);
  EXPECT_EQ(debug[1], "DB_Local.Count = 2");
  EXPECT_EQ(debug[8], "Num_Servers = 2");
  EXPECT_EQ(debug[9], "Direct_Links = 1");
  EXPECT_EQ(std::vector<std::string>(debug.end() - 3, debug.end()),
            (std::vector<std::string>{"127.0.0.1", "yep", ":-b"}));

  EXPECT_EQ(b.say(mod, ">admin reglist").reply, server_lines({"permission denied", "."}));
  EXPECT_EQ(b.say(admin, ">admin rl").reply, server_lines({"."}));
  // The listed accounts come from the login authority; none here, so only the end line.
  const std::vector<std::string> blocked = texts_of(b.say(admin, ">admin blocked").reply.value_or(kNothing));
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.back(), "Total: 0 items.");

  EXPECT_EQ(b.say(mod, ">admin ip mo").reply, server_lines({"IP for Mo is 127.0.0.1"}));
  auto directory = std::make_shared<NetworkUserDirectory>();
  NetworkUserView remote;
  remote.name = "Faraway";
  remote.ipv4_address = 0x0100000A; // 10.0.0.1
  remote.link_id = 1;
  (void)directory->upsert_remote_user(remote, nullptr);
  b.runtime.user_directory = directory;
  EXPECT_EQ(b.say(mod, ">admin ip faraway").reply, server_lines({"IP for Faraway is 10.0.0.1"}));
  const std::vector<std::string> missing = texts_of(b.say(mod, ">admin ip nobody").reply.value_or(kNothing));
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_NE(missing[0].find("nobody"), std::string::npos);
}

// The share catalogue's blocked-file counts, by session: one line per online session
// with blocked files, in name order, and their total.
TEST(InbandCommandChainTest, BlockedListsWhoTriedToShareBlockedFiles) {
  InbandBench b;
  const SessionHandle admin = b.user("Ad", UserLevel::Admin, "#Music", Ipv4Octets{192, 0, 2, 1});
  const SessionHandle zed = b.user("zed", UserLevel::User, std::nullopt, Ipv4Octets{198, 51, 100, 9});
  const SessionHandle amy = b.user("Amy", UserLevel::Moderator, std::nullopt, Ipv4Octets{203, 0, 113, 4});
  const SessionHandle none = b.user("nil", UserLevel::User, std::nullopt);
  SessionHandle gone = zed;
  gone.id.bytes[0] ^= 0xFF; // a session that has left
  std::map<SessionId, std::uint64_t> counts{{zed.id, 2}, {amy.id, 5}, {none.id, 0}, {gone.id, 9}};
  b.runtime.blocked_share_counts = [counts]() -> boost::asio::awaitable<std::map<SessionId, std::uint64_t>> {
    co_return counts;
  };
  // Byte order puts "Amy" before "zed"; the departed session and the zero count give no line.
  EXPECT_EQ(texts_of(b.say(admin, ">admin blocked").reply.value_or(kNothing)),
            (std::vector<std::string>{"Moderator Amy (203.0.113.4) tried to share 5 blocked files.",
                                      "User zed (198.51.100.9) tried to share 2 blocked files.",
                                      "Total: 7 items."}));
}

TEST(InbandCommandChainTest, ServerQueriesAskTheLinkLayer) {
  InbandBench b;
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  const SessionHandle admin = b.user("Ad", UserLevel::Admin);
  const SessionHandle elite = b.user("El", UserLevel::Elite);
  const auto lines = [&](const SessionHandle& who, const char* line) {
    return texts_of(b.say(who, line).reply.value_or(kNothing));
  };
  const std::vector<std::string> denied{"permission denied"};
  EXPECT_EQ(lines(mod, ">server ts"), denied);
  EXPECT_EQ(lines(admin, ">server list"), denied);
  EXPECT_EQ(lines(b.user("Al"), ">server pingall"), denied);

  // Without a link layer: only what this server knows.
  EXPECT_EQ(lines(admin, ">server ts"), std::vector<std::string>{"hub.example    no"});
  EXPECT_EQ(lines(mod, ">server lag"), std::vector<std::string>{"."});
  EXPECT_EQ(lines(mod, ">server version"), std::vector<std::string>{std::string(server_version_string())});
  EXPECT_EQ(lines(mod, ">server pingall"), std::vector<std::string>{});
  EXPECT_EQ(lines(elite, ">server list"), std::vector<std::string>{});
  EXPECT_EQ(lines(mod, ">server reconnectors"), (std::vector<std::string>{"DB_Reconnect:", "."}));

  auto links = std::make_shared<testing::ScriptedLinkQueries>();
  links->servers = {{.name = "hub1", .alias = "north", .version = "v1", .ts = true},
                    {.name = "leaf", .alias = "hubby", .version = "v2"},
                    {.name = "other", .alias = "x", .version = "v3"}};
  links->lags = {{"hub1", 12}};
  links->pairs = {{"hub1", "Op1"}, {"leaf", "Op2"}};
  b.runtime.link_queries->hook = links;
  EXPECT_EQ(lines(admin, ">server ts"),
            (std::vector<std::string>{"hub.example    no", "hub1    yes", "leaf    no", "other    no"}));
  EXPECT_EQ(lines(mod, ">server lag"), (std::vector<std::string>{"hub1      \t12 ms.", "."}));
  EXPECT_EQ(lines(mod, ">server version").size(), 5U);
  // Names and aliases both match; a server without a console pair is skipped.
  EXPECT_EQ(lines(mod, ">server ping hub*"),
            (std::vector<std::string>{"Sending ping to hub.example", "Sending ping to hub1",
                                      "Sending ping to leaf"}));
  // Each linked console pinged is noted with the ping's channel and stamp, so its pong is
  // measured here, on the clock the stamp came from; this server's own console needs none.
  ASSERT_EQ(links->console_pings.size(), 2U);
  for (const auto& [ping, console, host] : links->console_pings) {
    EXPECT_EQ(ping.channel, "#Music");
    EXPECT_NE(ping.start_ms, 0U);
  }
  EXPECT_EQ(std::get<1>(links->console_pings[0]), "Op1");
  EXPECT_EQ(std::get<2>(links->console_pings[0]), "hub1");
  EXPECT_EQ(std::get<1>(links->console_pings[1]), "Op2");
  EXPECT_EQ(std::get<2>(links->console_pings[1]), "leaf");
  EXPECT_EQ(lines(mod, ">server pingall").size(), 3U);
  ASSERT_EQ(links->pings.size(), 1U);
  EXPECT_EQ(links->pings[0].requester, "Mo");
  EXPECT_EQ(links->pings[0].channel, "#Music");
  EXPECT_NE(links->pings[0].start_ms, 0U);
}

TEST(InbandCommandChainTest, PassmailRunsTheMailJobAndAnswersItsOutcome) {
  InbandBench b;
  const SessionHandle mod = b.user("Mo", UserLevel::Moderator);
  EXPECT_EQ(b.say(mod, ">a PASSMAIL Alice ").reply,
            server_lines({"password reset mail sent to Alice"}));
  ASSERT_EQ(b.mail->requests.size(), 1U);
  EXPECT_EQ(b.mail->requests[0].target, "Alice");
  EXPECT_EQ(b.mail->requests[0].target_key, "alice");
  EXPECT_EQ(b.mail->requests[0].requester, "Mo");
  EXPECT_EQ(b.mail->requests[0].requester_level, UserLevel::Moderator);
  EXPECT_GT(b.mail->requests[0].now, 0U);

  b.mail->result = false;
  EXPECT_EQ(b.say(mod, ">admin passmail Bob").reply,
            server_lines({"could not send password reset mail to Bob"}));
  // Without a job (no login authority) every request fails.
  b.runtime.password_reset_mail = nullptr;
  EXPECT_EQ(b.say(mod, ">admin passmail Carol").reply,
            server_lines({"could not send password reset mail to Carol"}));
}

} // namespace
} // namespace kestrum::testing
