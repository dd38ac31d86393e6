// Names no account or user can ever bear (over 50 bytes, a NUL, 60,000 bytes) against
// the real `serve`, from a CP932 and a UTF-8 session: MsgServ keeps no message for one,
// written to it or sent to a user who is not online, and says why; the server's bans, a
// channel's bans and operators and an ignore list take none, and a refusal shows the
// name cut so that it can be sent. Kana names are still taken, up to 50 bytes
// of UTF-8 whatever the session's code page.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Full-width katakana KA and NA: two bytes each in CP932, three in UTF-8.
constexpr std::string_view kKaCp932 = "\x83\x4A";
constexpr std::string_view kKaUtf8 = "\xE3\x82\xAB";
const std::string kKanaCp932 = "\x83\x4A\x83\x69";
const std::string kKanaUtf8 = "\xE3\x82\xAB\xE3\x83\x8A";

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += unit;
  }
  return text;
}

// One name as each code page's client writes it, and whether some user could bear it.
struct NameCase {
  std::string label;
  std::string cp932;
  std::string utf8;
  bool usable = false;

  [[nodiscard]] const std::string& in(bool utf8_session) const {
    return utf8_session ? utf8 : cp932;
  }
};

std::vector<NameCase> name_cases() {
  const auto same = [](std::string label, std::string name, bool usable) {
    return NameCase{std::move(label), name, name, usable};
  };
  return {
      same("50 bytes", std::string(50, 'n'), true),
      same("51 bytes", std::string(51, 'n'), false),
      same("a NUL", std::string("bob\0x", 5), false),
      same("60,000 bytes", std::string(60000, 'h'), false),
      {"kana", kKanaCp932, kKanaUtf8, true},
      {"16 kana, 48 bytes of UTF-8", repeated(kKaCp932, 16), repeated(kKaUtf8, 16), true},
      {"17 kana, 51 bytes of UTF-8", repeated(kKaCp932, 17), repeated(kKaUtf8, 17), false},
  };
}

// A refused name as an answer shows it: its first 64 characters.
std::string shown(const std::string& name) { return name.substr(0, 64); }

class NamesNoUserBearsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("names-no-user-bears", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             no_chat_flood_sql() +
             runtime_settings_sql({{"maxPayload", "65535"}, {"allowTwoByteUsername", "json('true')"}}) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A0000000000000000000000000000B1", "Boss", 3) +
             registered_account_sql("5A0000000000000000000000000000B2", "bob", 1) +
             registered_account_sql("5A0000000000000000000000000000B3", kKanaUtf8, 1) +
             registered_account_sql("5A0000000000000000000000000000B4", "Ada", 3);
    });
  }

  // `nick` (in the session's code page) logged in, in a UTF-8 session when `utf8`; the
  // greeting it was sent is kept in `greeting`.
  std::unique_ptr<Client> session(const std::string& nick, const std::string& password, bool utf8,
                                  std::vector<Frame>* greeting = nullptr) const {
    auto client = std::make_unique<Client>(port_);
    if (utf8) {
      client->send(frame_bytes(9200, "1 9290"));
      EXPECT_EQ(client->frames(1, 10s), (std::vector<Frame>{{9201, "1 9290"}}));
    }
    client->send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
    const std::vector<Frame> first = client->frames(1, 20s);
    EXPECT_TRUE(!first.empty() && first[0].type == 3) << ::testing::PrintToString(first);
    std::vector<Frame> rest = client->until_quiet();
    if (greeting != nullptr) {
      *greeting = std::move(rest);
    }
    return client;
  }

  // What `client` (logged in as `nick`) is answered to `request`: the frames before the
  // answer to a whois of itself sent right behind it.
  static std::vector<Frame> answer_to(Client& client, const std::string& nick,
                                      const std::string& request) {
    client.send(request + frame_bytes(603, nick));
    std::vector<Frame> got;
    for (;;) {
      std::vector<Frame> next = client.frames(1, 20s);
      if (next.empty()) {
        ADD_FAILURE() << "no whois answer came";
        return got;
      }
      if (next[0].type == 604 && next[0].payload.starts_with(nick + " ")) {
        return without_server_pushes(std::move(got));
      }
      got.push_back(std::move(next[0]));
    }
  }

  // The MsgServ notice among `frames` (the not-online notice of a private message comes
  // before it); empty when there is none.
  static std::string msgserv_answer(const std::vector<Frame>& frames) {
    for (const Frame& frame : frames) {
      if (frame.type == 205 && frame.payload.starts_with("MsgServ ")) {
        return frame.payload;
      }
    }
    return {};
  }
};

TEST_F(NamesNoUserBearsEndToEnd, MsgServKeepsNoMessageForANameNoUserCanBear) {
  const std::vector<NameCase> cases = name_cases();
  // recipient key -> messages kept for it
  std::map<std::string, int> kept;
  for (const auto& [nick, utf8] : std::vector<std::pair<std::string, bool>>{{"alice", false},
                                                                           {"ulla", true}}) {
    std::unique_ptr<Client> sender = session(nick, "pw", utf8);
    for (const NameCase& row : cases) {
      const std::string& name = row.in(utf8);
      const std::string expected =
          row.usable ? "MsgServ Message stored." : "MsgServ Invalid user name: " + shown(name);
      for (const std::string& request :
           {"MsgServ write " + name + " hello there", name + " hello there"}) {
        SCOPED_TRACE(nick + " | " + row.label + " | " + request.substr(0, 20));
        EXPECT_EQ(msgserv_answer(answer_to(*sender, nick, frame_bytes(205, request))), expected);
        if (row.usable) {
          ++kept[row.utf8];
        }
      }
    }
  }
  std::string expected_rows;
  for (const auto& [key, count] : kept) {
    expected_rows += (expected_rows.empty() ? "" : " ") + key + "=" + std::to_string(key.size()) +
                     ":" + std::to_string(count);
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT group_concat(recipient || '=' || length(CAST(recipient AS BLOB)) "
                         "|| ':' || n, ' ') FROM (SELECT recipient, count(*) AS n FROM "
                         "msgserv_messages GROUP BY recipient ORDER BY recipient)"),
            expected_rows);

  // Nothing reached bob through "bob<NUL>x"; the kana user, in a CP932 session, is
  // handed all four messages left for the name.
  std::vector<Frame> greeting;
  (void)session("bob", "e2e-secret", false, &greeting);
  EXPECT_EQ(count_holding(greeting, 205, "hello there"), 0U) << ::testing::PrintToString(greeting);
  (void)session(kKanaCp932, "e2e-secret", false, &greeting);
  EXPECT_EQ(count_holding(greeting, 205, "hello there"), 4U) << ::testing::PrintToString(greeting);
}

TEST_F(NamesNoUserBearsEndToEnd, BansAndIgnoreListsTakeNoNameNoUserCanBear) {
  const std::vector<NameCase> cases = name_cases();
  std::size_t taken = 0;
  for (const NameCase& row : cases) {
    taken += row.usable ? 1 : 0;
  }
  // Two Admins, each in a channel of its own.
  for (const auto& [nick, channel, utf8] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"Boss", "#guard", false},
                                                               {"Ada", "#guardu", true}}) {
    std::unique_ptr<Client> client = session(nick, "e2e-secret", utf8);
    (void)answer_to(*client, nick, frame_bytes(400, channel));
    for (const NameCase& row : cases) {
      const std::string& name = row.in(utf8);
      SCOPED_TRACE(nick + " | " + row.label);
      const std::vector<Frame> refused{{404, "Invalid command [" + shown(name) + "]"}};
      // The server's bans are one list: Boss's are the rows', Ada's would be "already banned".
      if (nick == "Boss") {
        const std::vector<Frame> banned = answer_to(*client, nick, frame_bytes(612, name));
        if (row.usable) {
          // A ban taken tells the operators, Boss among them.
          EXPECT_EQ(count_holding(banned, 404, "<Boss> banned "), 1U)
              << ::testing::PrintToString(banned);
        } else {
          EXPECT_EQ(banned, refused);
        }
      }
      const std::vector<Frame> channel_ban =
          answer_to(*client, nick, frame_bytes(422, channel + " " + name));
      if (row.usable) {
        EXPECT_EQ(count_holding(channel_ban, 404, "Invalid command"), 0U)
            << ::testing::PrintToString(channel_ban);
      } else {
        EXPECT_EQ(channel_ban, refused);
      }
      // A channel's operator list has refused such names all along; now in words that fit.
      const std::vector<Frame> opped = answer_to(*client, nick, frame_bytes(10204, channel + " " + name));
      if (row.usable) {
        EXPECT_EQ(count_holding(opped, 404, "Invalid user name"), 0U) << ::testing::PrintToString(opped);
      } else {
        EXPECT_EQ(opped, (std::vector<Frame>{{404, "Invalid user name: " + shown(name)}}));
      }
      // The ignore list answers a name it does not take with 324, which echoes the name
      // and so cannot be sent for the 60,000 bytes.
      const std::vector<Frame> ignored = answer_to(*client, nick, frame_bytes(322, name));
      if (row.usable) {
        EXPECT_EQ(ignored, (std::vector<Frame>{{322, name}}));
      } else {
        EXPECT_EQ(count_holding(ignored, 322, ""), 0U) << ::testing::PrintToString(ignored);
      }
    }
    const std::vector<Frame> ignore_list = answer_to(*client, nick, frame_bytes(320, ""));
    EXPECT_TRUE(holds_frame(ignore_list, Frame{320, std::to_string(taken)}))
        << ::testing::PrintToString(ignore_list);
    const std::vector<Frame> channel_bans = answer_to(*client, nick, frame_bytes(420, channel));
    EXPECT_EQ(count_holding(channel_bans, 421, ""), taken) << ::testing::PrintToString(channel_bans);
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT count(*) FROM ban_entries"),
            std::to_string(taken));
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM ban_entries WHERE length(CAST(username AS BLOB)) > 50 "
                         "OR instr(CAST(username AS BLOB), X'00') > 0"),
            "0");
}

} // namespace
} // namespace kestrum::e2e
