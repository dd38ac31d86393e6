// A user online on one server of a line of three as every server shows him: the online
// list of each server's page holds the same level and muzzle of the live user, whichever
// server made the change, by which path, and after a link was cut or a server killed and
// started again.

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/network_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_online_state_test {
namespace {

using namespace std::chrono_literals;

class LinkedOnlineStateEndToEnd : public NetworkTest {
protected:
  // The line a-b-c with an Elite "chief<letter>" registered on every server (password
  // "e2e-secret"), started and linked; `multi_login` lets one user log in on several.
  void start(bool multi_login) {
    build_network(Topology::Line, runtime_settings_sql({{"maxSessions", "64"}}) + no_reconnect_cooldown_sql() +
                                no_chat_flood_sql() +
                                app_settings_row("multi_login", multi_login ? R"({"enabled":true})" : R"({"enabled":false})",
                                                 true));
    register_chiefs();
    ASSERT_NO_FATAL_FAILURE(start_network());
  }

  // A login of `nick` on server `index`, tried again while a busy machine leaves the
  // first ones unanswered.
  std::unique_ptr<Client> logged_in(std::size_t index, const std::string& nick, const std::string& password) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto client = std::make_unique<Client>(node(index).port);
      if (login_answer(*client, nick, password) == 3) {
        return client;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << nick << " cannot log in on " << node(index).name << ":\n" << node(index).err();
    return nullptr;
  }

  // The Elite of server `index`, logged in and in #ops, where it types its '>' commands.
  Client& chief(std::size_t index) {
    std::unique_ptr<Client>& client = chiefs_.at(index);
    if (!client) {
      client = logged_in(index, std::string("chief") + static_cast<char>('a' + index), "e2e-secret");
      if (client) {
        client->send(frame_bytes(400, "#ops"));
        (void)client->until_quiet(300ms);
      }
    }
    return *client;
  }

  void in_band(std::size_t index, const std::string& line) {
    Client& client = chief(index);
    client.send(frame_bytes(402, "#ops " + line));
    (void)client.until_quiet(300ms);
  }

  // Every server's online row of `name`, by server.
  std::string rows_of(const std::string& name) {
    std::string rows;
    for (std::size_t i = 0; i < size(); ++i) {
      const NetworkState online = online_users(i);
      const auto row = online.find("online " + name);
      rows += "  " + node(i).name + ": " + (row == online.end() ? "(none)" : row->second) + "\n";
    }
    return rows;
  }

  // The level of the account `name` stored on server `index` ("level=<n>"; "" without one).
  std::string account_level(std::size_t index, const std::string& name) {
    const NetworkState state = read_state(index, {});
    const auto row = state.find("account " + name);
    if (row == state.end()) {
      return {};
    }
    const std::size_t at = row->second.find("level=");
    return at == std::string::npos ? std::string{} : row->second.substr(at, row->second.find(' ', at) - at);
  }

  // Waits until every server shows the same online row of `name` and it holds `wanted`
  // ("" for any; "level=account" for the level his account has on the server he is on)
  // (20 s); empty then, else every server's row.
  std::string rows_agree(const std::string& name, const std::string& wanted, std::size_t home) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string wanted_now = wanted == "level=account" ? account_level(home, name) : wanted;
      std::optional<std::string> first;
      bool agree = !(wanted == "level=account" && wanted_now.empty());
      for (std::size_t i = 0; i < size() && agree; ++i) {
        const NetworkState online = online_users(i);
        const auto row = online.find("online " + name);
        const std::string line = row == online.end() ? "(none)" : row->second;
        agree = line.find(wanted_now) != std::string::npos && (!first || *first == line);
        first = line;
      }
      if (agree) {
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return "wanted " + wanted_now + " everywhere:\n" + rows_of(name);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // One step of a case's script, on the user "dot" (password "dot-secret"); each login
  // keeps its session in `users`.
  void run_step(const std::string& step, std::vector<std::unique_ptr<Client>>& users) {
    std::istringstream words(step);
    std::string kind;
    std::string where;
    std::string argument;
    words >> kind >> where >> argument;
    if (kind == "link-off" || kind == "link-on") {
      const std::size_t link = std::stoul(where);
      ASSERT_TRUE(set_link_enabled(link, kind == "link-on"));
      if (kind == "link-on") {
        ASSERT_TRUE(heal());
      }
      return;
    }
    const std::size_t at = static_cast<std::size_t>(where.at(0) - 'a');
    if (kind == "create") {
      ASSERT_TRUE(api(at, "POST", "/api/v1/admin/users/registered",
                      R"({"username":"dot","password":"dot-secret","level":)" + argument + "}")
                      .starts_with("HTTP/1.1 201"));
    } else if (kind == "login") {
      // The account reaches the server over its links a moment after it was made.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (account_id(at, "dot").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
      }
      users.push_back(logged_in(at, "dot", "dot-secret"));
      ASSERT_TRUE(users.back());
    } else if (kind == "muzzle-in-band" || kind == "unmuzzle-in-band") {
      in_band(at, (kind == "muzzle-in-band" ? ">622 dot" : ">623 dot"));
    } else if (kind == "level-in-band") {
      in_band(at, ">606 dot " + argument);
    } else if (kind == "muzzle-api") {
      const std::string answer = api(at, "POST", "/api/v1/admin/users/registered/actions",
                                     R"({"action":"toggleMuzzle","ids":[")" + account_id(at, "dot") + R"("]})");
      ASSERT_NE(answer.find(R"("result":"ok")"), std::string::npos) << answer;
    } else if (kind == "level-api") {
      ASSERT_TRUE(api(at, "PUT", "/api/v1/admin/users/registered/" + account_id(at, "dot") + "/level",
                      R"({"level":)" + argument + "}")
                      .starts_with("HTTP/1.1 200"));
    } else if (kind == "restart") {
      kill_hard(at);
      chiefs_.at(at).reset();
      restart(at);
      ASSERT_TRUE(heal());
    } else {
      FAIL() << "no such step: " << step;
    }
  }

  void TearDown() override {
    chiefs_.clear();
    NetworkTest::TearDown();
  }

  std::vector<std::unique_ptr<Client>> chiefs_ = std::vector<std::unique_ptr<Client>>(4);
};

// Each case is a script of steps, each "<step> <server letter> [<argument>]" or a link's
// step "<step> <link number>": the user's account made, his login, the changes operators
// make through the page's API and in-band, links switched off and on, a server killed and
// started again. Then every server must show the same online row of the user, holding
// `wanted`.
struct Case {
  const char* what;
  std::vector<std::string> steps;
  const char* wanted;
  bool multi_login = false;
};

TEST_F(LinkedOnlineStateEndToEnd, EveryServerShowsTheSameLiveUserAfterEachChangeAndPartition) {
  // "dot" logs in on c, the far end of the line from a.
  const std::vector<Case> cases = {
      {"muzzled in-band on the far end of the line",
       {"create a 1", "login c", "muzzle-in-band a"}, "muzzled=true"},
      {"muzzled on his own server's page while the far end was cut off",
       {"create a 1", "login c", "link-off 0", "muzzle-api c", "link-on 0"}, "muzzled=true"},
      {"muzzled in-band, then the middle killed and started again",
       {"create a 1", "login c", "muzzle-in-band c", "restart b"}, "muzzled=true"},
      {"a level given on his own server while the middle was cut off, then the link made again",
       {"create a 1", "login c", "link-off 1", "level-api c 2", "link-on 1"}, "level=account"},
      {"a level given on the far end while his server was cut off, then the link made again",
       {"create a 1", "login c", "link-off 1", "level-api a 2", "link-on 1"}, "level=account"},
      // The middle server holds an entry of him per end; the command it relays names one.
      {"online on both ends, muzzled in-band on one, then the other killed and started again",
       {"create a 1", "login a", "login c", "muzzle-in-band c", "restart a"}, "muzzled=true", true},
      {"online on both ends, the second login muzzled by his account, unmuzzled in-band there, "
       "then the other end killed and started again",
       {"create a 1", "login a", "muzzle-in-band a", "login c", "unmuzzle-in-band c", "restart a"},
       "muzzled=false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start(c.multi_login));
    std::vector<std::unique_ptr<Client>> users;
    std::string log;
    for (const std::string& step : c.steps) {
      log += step + "\n";
      ASSERT_NO_FATAL_FAILURE(run_step(step, users));
    }
    EXPECT_EQ(rows_agree("dot", c.wanted, 2), "") << c.what << "\n" << log;
    users.clear();
    chiefs_.clear();
    chiefs_.resize(4);
    end_network();
  }
}

} // namespace
} // namespace linked_online_state_test
} // namespace kestrum::e2e
