// What a user sends at once after logging in reaches the users of a linked server: the
// linked server learns of a sender only from the sender's own announcement, and drops
// what comes from a user it does not know, so the announcement must cross the link
// first. Fresh users log in on a and, in the same write as their login, write to bob on
// b or speak in his channel; every message reaches him.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_first_messages_test {
namespace {

using namespace std::chrono_literals;

// The fresh users of one run.
constexpr int kUsers = 50;

// Reads what `client` is told until each of `wanted` has come (in any order, among any
// other frames) or 60 s have passed; those still missing stay in `wanted`.
void receive_all(Client& client, std::vector<Frame>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 1s)) {
      std::erase(wanted, frame);
    }
  }
}

std::string listed(const std::vector<Frame>& frames) {
  std::string text;
  for (const Frame& frame : frames) {
    text += std::to_string(frame.type) + " \"" + frame.payload + "\"\n";
  }
  return text;
}

class LinkedFirstMessagesEndToEnd : public NamedLineTest {
protected:
  // a dials b; both let fresh users in quickly (many sessions, from one address, no
  // cooldown, no chat flood guard), and bob is on b, in "#room".
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(2);
    const std::string roomy = runtime_settings_sql({{"maxSessions", "200"},
                                                    {"maxConnectionsPerIp", "0"},
                                                    {"maxNewLoginsPerMinute", "0"}}) +
                              no_reconnect_cooldown_sql() + no_chat_flood_sql();
    for (const LinkedServer* server : line) {
      sqlite_exec(server->database(), roomy);
    }
    allow_channel_creation({a_, b_});
    start_from_far_end(line);
    bob_ = std::make_unique<Client>(b_->port);
    ASSERT_NO_FATAL_FAILURE(log_in(*bob_, "bob", *b_));
    bob_->send(frame_bytes(400, "#room"));
    std::vector<Frame> joined{{405, "#room"}};
    receive_all(*bob_, joined);
    ASSERT_TRUE(joined.empty()) << b_->err();
    // a knows bob before anyone writes to him.
    Client watcher(a_->port);
    ASSERT_NO_FATAL_FAILURE(log_in(watcher, "watcher", *a_));
    ASSERT_TRUE(wait_until_online(watcher, "bob")) << a_->err();
    (void)bob_->until_quiet();
  }

  // Logs `kUsers` fresh users in on a, each sending `after_login(nick, i)` in the same
  // write as its login, one user right after the other; they stay logged in.
  template <class AfterLogin>
  std::vector<std::unique_ptr<Client>> fresh_users(const std::string& prefix, AfterLogin after_login) {
    std::vector<std::unique_ptr<Client>> users;
    for (int i = 0; i < kUsers; ++i) {
      const std::string nick = prefix + std::to_string(i);
      auto user = std::make_unique<Client>(a_->port);
      user->send(frame_bytes(2, nick + " x 0 \"e2e client 1.0\" 3") + after_login(nick, i));
      users.push_back(std::move(user));
    }
    for (std::unique_ptr<Client>& user : users) {
      const std::vector<Frame> answer = user->frames(1, 20s);
      EXPECT_TRUE(!answer.empty() && answer[0].type == 3) << a_->err();
    }
    return users;
  }

  void expect_no_failed_task() const {
    for (const LinkedServer* server : {a_, b_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
    }
  }

  std::unique_ptr<Client> bob_;
};

TEST_F(LinkedFirstMessagesEndToEnd, PrivateMessagesWrittenWithTheLoginReachAUserBehindTheLink) {
  std::vector<Frame> wanted;
  const auto users = fresh_users("pm", [&](const std::string& nick, int i) {
    const std::string text = "hello " + std::to_string(i);
    wanted.push_back({205, nick + " " + text});
    return frame_bytes(205, "bob " + text);
  });
  receive_all(*bob_, wanted);
  EXPECT_TRUE(wanted.empty()) << "never reached bob:\n" << listed(wanted) << b_->err();
  expect_no_failed_task();
}

TEST_F(LinkedFirstMessagesEndToEnd, AJoinAndALineWrittenWithTheLoginReachTheChannelBehindTheLink) {
  std::vector<Frame> wanted;
  const auto users = fresh_users("ch", [&](const std::string& nick, int i) {
    const std::string text = "line " + std::to_string(i);
    wanted.push_back({403, "#room " + nick + " " + text});
    return frame_bytes(400, "#room") + frame_bytes(402, "#room " + text);
  });
  receive_all(*bob_, wanted);
  EXPECT_TRUE(wanted.empty()) << "never reached #room on b:\n" << listed(wanted) << b_->err();
  expect_no_failed_task();
}

} // namespace
} // namespace linked_first_messages_test
} // namespace kestrum::e2e
