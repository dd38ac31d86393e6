// Every reply and refusal of the route table (reply_route_rows.hpp) by every route it can
// come by, against the real `serve` on loopback: sent as its own message, typed as
// `>raw` and as its '>' words in a channel, and sent to a service pseudo-user, each with
// the requester's error notices on and then off. Each answer must take the row's form:
// a 403 from "Server" in the channel, a 205 from the service, a 404, or nothing. The rows
// of a server whose sharing and searching are paused run on such a server. And the
// operators' notice of a changed ban expiry, which names the time as a local timestamp.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/reply_route_rows.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannel = "#g";
// The account of the Spent asker.
constexpr std::string_view kSpentIdHex = "5A000000000000000000000000000055";

// One way to send a row: the frame to send and the sender its answers must show.
struct RowRoute {
  std::string name;
  Frame request;
  enum class Via : std::uint8_t { Direct, Channel, Service } via = Via::Direct;
  std::string service; // the service's name, for Via::Service
};

std::vector<RowRoute> routes_of(const ReplyRouteRow& row) {
  std::vector<RowRoute> routes;
  const std::string payload(row.payload);
  if (row.type != 0) {
    routes.push_back({"direct", Frame{row.type, payload}, RowRoute::Via::Direct, {}});
    if (row.raw) {
      std::string line = ">raw " + std::to_string(row.type);
      if (!payload.empty()) {
        line += " " + payload;
      }
      routes.push_back({line, Frame{402, std::string(kChannel) + " " + line},
                        RowRoute::Via::Channel, {}});
    }
  }
  for (const std::string_view word : row.words) {
    if (word.starts_with('>')) {
      routes.push_back({std::string(word), Frame{402, std::string(kChannel) + " " + std::string(word)},
                        RowRoute::Via::Channel, {}});
    } else {
      const std::string service(word.substr(0, word.find(' ')));
      routes.push_back({std::string(word), Frame{205, std::string(word)}, RowRoute::Via::Service,
                        service});
    }
  }
  return routes;
}

// What the row's form gives on `route` with error notices `shown` or not.
std::vector<Frame> expected_reply(const ReplyRouteRow& row, const RowRoute& route, bool shown) {
  const bool routed = route.via != RowRoute::Via::Direct &&
                      (row.form == ReplyForm::Notice || row.form == ReplyForm::NoticeWhileShown ||
                       row.form == ReplyForm::NoticeAlways);
  bool answered = true;
  switch (row.form) {
  case ReplyForm::Notice:
  case ReplyForm::ErrorMessage:
    answered = shown || routed;
    break;
  case ReplyForm::NoticeWhileShown:
    answered = shown;
    break;
  case ReplyForm::NoticeAlways:
  case ReplyForm::ErrorMessageAlways:
    break;
  }
  std::vector<Frame> frames;
  if (row.lead_type != 0) {
    frames.push_back(Frame{row.lead_type, std::string(row.lead_payload)});
  }
  for (const std::string_view line : answered ? row.lines : std::vector<std::string_view>{}) {
    if (!routed) {
      frames.push_back(Frame{404, std::string(line)});
    } else if (route.via == RowRoute::Via::Channel) {
      frames.push_back(Frame{403, std::string(kChannel) + " Server " + std::string(line)});
    } else {
      frames.push_back(Frame{205, route.service + " " + std::string(line)});
    }
  }
  if (row.end_type != 0) {
    frames.push_back(Frame{row.end_type, std::string(row.end_payload)});
  }
  return frames;
}

std::string form_text(const std::vector<Frame>& frames) {
  if (frames.empty()) {
    return "nothing";
  }
  return ::testing::PrintToString(frames);
}

// The route table's server: points on, with a share requirement of five files for a
// search; `extra_sql` changes it further.
std::string reply_routes_sql(unsigned short port, const std::string& extra_sql) {
  return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
         no_chat_flood_sql() +
         runtime_settings_sql({{"enableMsgserv", "json('false')"}, {"maxSessions", "32"}}) +
         "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" + points_enabled_sql() +
         settings_change_sql("points", {{"searchBlock.shareCount",
                                         R"(json('{"enabled":true,"value":5}'))"}}) +
         registered_account_sql("5A000000000000000000000000000051", "Mona", 2) +
         registered_account_sql("5A000000000000000000000000000052", "Ada", 3) +
         registered_account_sql("5A000000000000000000000000000053", "Eli", 4) +
         registered_account_sql("5A000000000000000000000000000054", "Cleo", 2) +
         registered_account_sql(std::string(kSpentIdHex), "Moe", 2) +
         // Registered and never logged in.
         registered_account_sql("5A000000000000000000000000000056", "Otto", 1) +
         registered_account_sql("5A000000000000000000000000000057", "Aldo", 3) + extra_sql;
}

class ReplyRoutes : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("reply-routes", [](unsigned short port) { return reply_routes_sql(port, ""); });
  }

  std::unique_ptr<Client> user(const std::string& nick, const std::string& password = "x") {
    auto client = std::make_unique<Client>(port_);
    EXPECT_EQ(login_answer(*client, nick, password), 3) << nick << server_->err_so_far();
    return client;
  }

  // The frames that answer `request`: what comes before the answer to a mode listing sent
  // after it, which the session answers once it has answered the request.
  static std::vector<Frame> answer_to(Client& client, const Frame& request) {
    client.send(frame_bytes(request.type, request.payload) + frame_bytes(10203, ""));
    std::vector<Frame> got;
    for (;;) {
      std::vector<Frame> next = client.frames(1, 10s);
      if (next.empty()) {
        ADD_FAILURE() << "no answer to " << request;
        return got;
      }
      if (next[0].type == 10203) {
        return got;
      }
      got.push_back(std::move(next[0]));
    }
  }

  // Logs every asker in (and the users the rows need besides), puts them in "#g", then
  // sends every row by every route with error notices on and then off; the number of
  // answers that did not take their row's form.
  int differences_over(const std::vector<ReplyRouteRow>& rows) {
    auto mona = user("Mona", "e2e-secret");
    auto ada = user("Ada", "e2e-secret");
    auto eli = user("Eli", "e2e-secret");
    auto cleo = user("Cleo", "e2e-secret");
    auto moe = user("Moe", "e2e-secret");
    auto uma = user("uma");
    auto mu = user("mu");
    auto ivy = user("ivy");
    const std::map<Asker, Client*> askers{
        {Asker::User, uma.get()},  {Asker::Muzzled, mu.get()}, {Asker::Moderator, mona.get()},
        {Asker::Admin, ada.get()}, {Asker::Elite, eli.get()},  {Asker::Spent, moe.get()}};
    // Each joins; an operator may first be told of the logins after its own.
    for (const auto& [asker, client] : askers) {
      client->send(frame_bytes(400, std::string(kChannel)));
      const std::vector<Frame> joined = frames_until(*client, 405);
      EXPECT_FALSE(joined.empty());
      EXPECT_TRUE(!joined.empty() && joined.back() == (Frame{405, std::string(kChannel)}));
    }
    mona->send(frame_bytes(622, "mu") + frame_bytes(612, "lamer"));
    cleo->send(frame_bytes(652, ""));
    ivy->send(frame_bytes(322, "uma"));
    for (Client* client :
         {mona.get(), ada.get(), eli.get(), cleo.get(), moe.get(), uma.get(), mu.get(), ivy.get()}) {
      (void)client->until_quiet();
    }
    // The login gave Moe its points; the balance now lies far below the floor, out of
    // reach of what its channel lines earn.
    sqlite_exec(root_ / "main.sqlite",
                "UPDATE point_accounts SET balance = -1000000 WHERE user_id = X'" +
                    std::string(kSpentIdHex) + "'");

    int differences = 0;
    for (const bool shown : {true, false}) {
      if (!shown) {
        for (const auto& [asker, client] : askers) {
          client->send(frame_bytes(10203, "-ERROR"));
          (void)client->until_quiet();
        }
      }
      for (const ReplyRouteRow& row : rows) {
        Client& client = *askers.at(row.asker);
        for (const RowRoute& route : routes_of(row)) {
          const std::vector<Frame> got = answer_to(client, route.request);
          const std::vector<Frame> wanted = expected_reply(row, route, shown);
          if (got != wanted) {
            ++differences;
            ADD_FAILURE() << row.what << " | " << route.name << " | errors "
                          << (shown ? "on" : "off") << ": " << form_text(got) << " -> "
                          << form_text(wanted);
          }
        }
      }
    }
    return differences;
  }
};

TEST_F(ReplyRoutes, EveryReplyTakesItsFormOnEveryRoute) {
  EXPECT_EQ(differences_over(reply_route_rows()), 0);
}

// While sharing and searching are paused.
class PausedReplyRoutes : public ReplyRoutes {
protected:
  void SetUp() override {
    start_server("paused-reply-routes", [](unsigned short port) {
      return reply_routes_sql(port, runtime_settings_sql({{"shareSearchPaused", "json('true')"}}));
    });
  }
};

TEST_F(PausedReplyRoutes, EveryReplyTakesItsFormOnEveryRoute) {
  EXPECT_EQ(differences_over(paused_reply_route_rows()), 0);
}

// The operators' notice of a changed ban expiry names the new expiry in the server's
// local time, year first (the server runs in UTC here).
class BanExpiryNotice : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server_with("TZ", "UTC0", "ban-expiry-notice", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             registered_account_sql("5A000000000000000000000000000061", "Mona", 2) +
             registered_account_sql("5A000000000000000000000000000062", "Ada", 3);
    });
  }
};

TEST_F(BanExpiryNotice, NamesTheNewExpiryAsALocalTimestamp) {
  Client mona(port_);
  ASSERT_EQ(login_answer(mona, "Mona", "e2e-secret"), 3) << server_->err_so_far();
  Client ada(port_);
  ASSERT_EQ(login_answer(ada, "Ada", "e2e-secret"), 3) << server_->err_so_far();
  (void)mona.until_quiet();
  mona.send(frame_bytes(8116, "lamer 0 flooding"));
  (void)ada.drain();
  mona.send(frame_bytes(8117, "lamer 120"));
  EXPECT_TRUE(holds_frame(
      ada.drain(), Frame{404, "Mona changed ban expiration time for lamer to 1970-01-01 00:02:00"}))
      << server_->err_so_far();
}

} // namespace
} // namespace kestrum::e2e
