// One channel across linked servers, whoever changes it and when. A channel registered
// anonymous on a.example's page while linked numbers a.example's members on b.example
// too, and b.example's row says so; one made anonymous while it has members on both
// servers masks them on both. A channel that exists on both sides of a link-up ends with
// one set of settings everywhere, the dialled side's: its moderation, topic, limit and
// bans, on the far end of the line too; the voices and a registration of either side stay.

#include <chrono>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_channel_state_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRegistered = "/api/v1/admin/channels/registered";

// a.example dials b.example; rita and amy on a.example, ben on b.example.
class LinkedAnonymityEndToEnd : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(2);
    allow_channel_creation({a_, b_});
    start_from_far_end(line);
    for (auto [client, nick, server] : {std::tuple{&rita_, "rita", a_}, std::tuple{&amy_, "amy", a_},
                                        std::tuple{&ben_, "ben", b_}}) {
      client->emplace(server->port);
      ASSERT_NO_FATAL_FAILURE(log_in(**client, nick, *server));
      (void)(*client)->until_quiet();
    }
  }

  // a.example's page registers (POST) or saves (PUT) #late, anonymous or not.
  std::string save_late(const std::string& method, bool anonymous) {
    return admin_call(listening_port(a_->err()), method, std::string(kRegistered), "",
                      std::string(R"({"name":"#late","topic":"late","private":false,)") +
                          R"("minLevel":"user","anonymous":)" + (anonymous ? "true" : "false") + "}");
  }

  std::optional<Client> rita_;
  std::optional<Client> amy_;
  std::optional<Client> ben_;
};

TEST_F(LinkedAnonymityEndToEnd, AChannelRegisteredAnonymousNumbersItsMembersOnTheLinkedServer) {
  const std::string made = save_late("POST", true);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made << a_->err();
  const std::string row = channel_row_once(*b_, "#late", {R"("anonymous":true)"});
  EXPECT_NE(row.find(R"("anonymous":true)"), std::string::npos) << row << b_->err();

  join_channel(*rita_, "#late");
  (void)rita_->until_quiet();
  ben_->send(frame_bytes(400, "#late"));
  const std::vector<Frame> joined = frames_until(*ben_, 409);
  const std::vector<std::string> listed = payloads_of(joined, 408);
  ASSERT_EQ(listed.size(), 2U) << testing::PrintToString(joined) << b_->err();
  for (const std::string& line : listed) {
    EXPECT_TRUE(line.starts_with("#late [") && line.find("]Anonymous 0 ") != std::string::npos)
        << line;
  }
  (void)ben_->until_quiet();
  rita_->send(frame_bytes(402, "#late rita speaks"));
  const std::vector<Frame> heard = frames_until_holding_then_quiet(*ben_, 403, "rita speaks", 20s);
  const std::vector<std::string> lines = payloads_of(heard, 403);
  ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(heard) << b_->err();
  EXPECT_TRUE(lines[0].starts_with("#late [") && lines[0].ends_with("]Anonymous rita speaks"))
      << lines[0];
}

TEST_F(LinkedAnonymityEndToEnd, AChannelMadeAnonymousWithMembersMasksThemOnBothServers) {
  const std::string made = save_late("POST", false);
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made << a_->err();
  for (Client* member : {&*rita_, &*amy_, &*ben_}) {
    join_channel(*member, "#late");
  }
  ASSERT_TRUE(members_become(*ben_, "#late", {"rita", "amy", "ben"})) << b_->err();
  for (Client* member : {&*rita_, &*amy_, &*ben_}) {
    (void)member->until_quiet();
  }

  const std::string saved = save_late("PUT", true);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved << a_->err();
  ASSERT_NE(channel_row_once(*b_, "#late", {R"("anonymous":true)"}).find(R"("anonymous":true)"),
            std::string::npos)
      << b_->err();
  (void)amy_->until_quiet();
  (void)ben_->until_quiet();
  struct Line {
    Client* speaker;
    std::string text;
    std::vector<Client*> hearers;
  };
  // Each speaker reads its own line too.
  for (const Line& line : {Line{&*rita_, "rita speaks", {&*rita_, &*amy_, &*ben_}},
                           Line{&*ben_, "ben speaks", {&*ben_, &*rita_, &*amy_}}}) {
    line.speaker->send(frame_bytes(402, "#late " + line.text));
    for (Client* hearer : line.hearers) {
      const std::vector<std::string> heard =
          payloads_of(frames_until_holding_then_quiet(*hearer, 403, line.text, 20s), 403);
      ASSERT_EQ(heard.size(), 1U) << line.text << testing::PrintToString(heard) << a_->err();
      EXPECT_TRUE(heard[0].starts_with("#late [") && heard[0].ends_with("]Anonymous " + line.text))
          << heard[0];
    }
  }
}

// a.example dials b.example; c.example is apart, and either b.example dials it or it
// dials b.example, when told. The line's #room is plain and registered, alice in it on
// a.example and bob on b.example; c.example's #room is moderated with dave voiced, its
// own topic, limit and a ban, cmod (a Moderator), carol and dave in it.
class LinkUpChannelSettingsEndToEnd : public LinkedServersTest {
protected:
  void start_apart(bool b_dials_c) {
    a_ = &add_server("a.example", "AConsole");
    b_ = &add_server("b.example", "BConsole");
    c_ = &add_server("c.example", "CConsole");
    allow_channel_creation({a_, b_, c_});
    sqlite_exec(c_->database(),
                sealed_registered_account_sql(*c_, "5A000000000000000000000000000041", "cmod", 2));
    link(*a_, *b_);
    LinkRow when_told;
    when_told.auto_reconnect = false;
    if (b_dials_c) {
      link(*b_, *c_, when_told);
    } else {
      link(*c_, *b_, when_told);
    }
    start(*b_);
    start(*a_);
    ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
    start(*c_);
    dialler_ = b_dials_c ? b_ : c_;
    dialled_ = b_dials_c ? c_ : b_;

    for (auto [nick, server] : {std::pair{"alice", a_}, std::pair{"bob", b_},
                                std::pair{"carol", c_}, std::pair{"dave", c_}}) {
      ASSERT_NO_FATAL_FAILURE(log_in(clients_.emplace_back(server->port), nick, *server));
    }
    cmod_.emplace(c_->port);
    ASSERT_EQ(login_answer(*cmod_, "cmod", "e2e-secret"), 3) << c_->err();
    const std::string registered = admin_call(
        listening_port(b_->err()), "POST", std::string(kRegistered), "",
        R"({"name":"#room","topic":"line topic","private":false,"minLevel":"user"})");
    ASSERT_TRUE(registered.starts_with("HTTP/1.1 201 ")) << registered << b_->err();
    for (Client* member : {&alice(), &bob(), &*cmod_, &carol(), &dave()}) {
      join_channel(*member, "#room");
    }
    ASSERT_TRUE(members_become(alice(), "#room", {"alice", "bob"})) << a_->err();
    cmod_->send(frame_bytes(10209, "#room +m"));
    cmod_->send(frame_bytes(10211, "#room dave"));
    cmod_->send(frame_bytes(410, "#room c topic"));
    cmod_->send(frame_bytes(826, "#room 50"));
    cmod_->send(frame_bytes(422, "#room badguy"));
    ASSERT_NE(channel_row_once(*c_, "#room", {R"("bans":["badguy!*"])"}).find("badguy"),
              std::string::npos)
        << c_->err();
    for (Client* member : {&alice(), &bob(), &*cmod_, &carol(), &dave()}) {
      (void)member->until_quiet();
    }
  }

  // The dialling side dials the dialled one through its administration API.
  void link_up() {
    const std::string answer = admin_call(
        listening_port(dialler_->err()), "POST", "/api/v1/admin/linked-servers/connect", "",
        R"({"hostname":")" + dialled_->name + R"(","port":)" + std::to_string(dialled_->port) + "}");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 204 ")) << answer;
    ASSERT_TRUE(members_become(alice(), "#room", {"alice", "bob", "cmod", "carol", "dave"}))
        << a_->err();
  }

  // Every server's row of #room holds `parts` (each server's own row shown on failure).
  void every_row_holds(const std::vector<std::string>& parts) {
    for (const LinkedServer* server : {a_, b_, c_}) {
      const std::string row = channel_row_once(*server, "#room", parts);
      for (const std::string& part : parts) {
        EXPECT_NE(row.find(part), std::string::npos) << server->name << " " << part << "\n" << row;
      }
    }
  }

  // `speaker`'s line in #room is heard, once, by every one of `hearers`.
  static void heard_by(Client& speaker, const std::string& nick, const std::vector<Client*>& hearers) {
    const std::string text = nick + " speaks";
    speaker.send(frame_bytes(402, "#room " + text));
    for (Client* hearer : hearers) {
      const std::string line = "#room " + nick + " " + text;
      const std::vector<Frame> got = frames_until_holding_then_quiet(*hearer, 403, line, 20s);
      EXPECT_EQ(count_holding(got, 403, line), 1U)
          << nick << testing::PrintToString(got);
    }
  }

  Client& alice() { return clients_[0]; }
  Client& bob() { return clients_[1]; }
  Client& carol() { return clients_[2]; }
  Client& dave() { return clients_[3]; }

  LinkedServer* a_ = nullptr;
  LinkedServer* b_ = nullptr;
  LinkedServer* c_ = nullptr;
  LinkedServer* dialler_ = nullptr;
  LinkedServer* dialled_ = nullptr;
  std::deque<Client> clients_; // alice, bob, carol, dave
  std::optional<Client> cmod_;
};

// b.example dials c.example: c.example's #room wins, on a.example too, and stays registered.
TEST_F(LinkUpChannelSettingsEndToEnd, TheDialledSidesModerationVoicesTopicLimitAndBansWin) {
  ASSERT_NO_FATAL_FAILURE(start_apart(true));
  ASSERT_NO_FATAL_FAILURE(link_up());
  every_row_holds({R"("capacity":50)", R"("registered":true,"moderated":true)",
                   R"("topic":"c topic")", R"("bans":["badguy!*"])", R"("voices":["dave"])"});

  // Only dave is heard; bob, unvoiced, is refused by his own server, and nobody hears him.
  for (Client* member : {&alice(), &bob(), &carol(), &dave(), &*cmod_}) {
    (void)member->until_quiet();
  }
  heard_by(dave(), "dave", {&alice(), &bob(), &carol()});
  bob().send(frame_bytes(402, "#room bob speaks"));
  for (Client* member : {&alice(), &carol(), &dave()}) {
    EXPECT_EQ(count_holding(member->until_quiet(), 403, "bob speaks"), 0U);
  }
}

// c.example dials b.example: the line's plain #room wins on c.example, which drops its
// moderation, topic, limit and ban (dave keeps his voice, which a plain channel does not
// ask for), and everybody is heard everywhere.
TEST_F(LinkUpChannelSettingsEndToEnd, TheDialledSidesPlainChannelWinsOverTheDiallingSidesModeration) {
  ASSERT_NO_FATAL_FAILURE(start_apart(false));
  ASSERT_NO_FATAL_FAILURE(link_up());
  every_row_holds({R"("capacity":100)", R"("registered":true,"moderated":false)",
                   R"("topic":"line topic")", R"("bans":[])", R"("voices":["dave"])"});
  for (Client* member : {&alice(), &bob(), &carol(), &dave(), &*cmod_}) {
    (void)member->until_quiet();
  }
  heard_by(carol(), "carol", {&alice(), &bob(), &dave()});
  heard_by(bob(), "bob", {&alice(), &carol()});
}

} // namespace
} // namespace linked_channel_state_test
} // namespace kestrum::e2e
