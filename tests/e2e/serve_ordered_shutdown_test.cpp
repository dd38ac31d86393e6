// The ordered end of a real `serve`: a termination in the middle of acknowledged writes
// (registrations, offline messages, bans, new registered channels) loses none of them and
// leaves both databases sound; a client that stops reading and a connection that never
// speaks do not hold the end past its bounds.

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// The login timeout these servers run with; the end may take it and a few seconds more.
constexpr std::uint64_t kLoginTimeoutMs = 3000;
constexpr auto kEndBound = std::chrono::milliseconds(kLoginTimeoutMs) + 5s;

class ServeOrderedShutdown : public OpenNapServerTest {
protected:
  void start(const std::string& name) {
    start_server(name, [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome", kLoginTimeoutMs) + no_reconnect_cooldown_sql() +
             backup_switch_sql(true) +
             registered_account_sql("5A000000000000000000000000000007", "Boss", 3) +
             registered_account_sql("5A000000000000000000000000000003", "Member", 1);
    });
  }

  // Signals the server and waits for its end: its result and how long it took.
  std::pair<ProcessResult, std::chrono::steady_clock::duration> end_with(int signo) {
    const auto sent = std::chrono::steady_clock::now();
    server_->signal(signo);
    ProcessResult result = server_->wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    server_.reset();
    return {std::move(result), took};
  }

  std::string query(const std::string& file, const std::string& sql) const {
    return sqlite_query(root_ / file, sql);
  }
};

// One write an operator sends, the text of its acknowledgement (sent once the write is
// stored) and the query that finds it in "main.sqlite".
struct AcknowledgedWrite {
  std::string frame;
  std::string acknowledgement;
  std::string stored_sql;
};

// The n-th write of the burst: registrations, offline messages, bans and new registered
// channels in turn, each with its own name so that every one leaves its own row.
AcknowledgedWrite nth_write(const std::string& prefix, int n) {
  const std::string name = prefix + std::to_string(n);
  switch (n % 4) {
  case 0:
    return {frame_bytes(10200, name + " password" + std::to_string(n)),
            "registered an account for \"" + name + "\"",
            "SELECT COUNT(*) FROM users WHERE username_key = '" + name + "'"};
  case 1:
    // A private message to a user who is not online is kept for the next login.
    return {frame_bytes(205, name + " note " + std::to_string(n)), "MsgServ Message stored.",
            "SELECT COUNT(*) FROM msgserv_messages WHERE recipient = '" + name + "'"};
  case 2:
    return {frame_bytes(612, name + " flooding 3600"), "banned " + name,
            "SELECT COUNT(*) FROM ban_entries WHERE username = '" + name + "'"};
  default:
    return {frame_bytes(8114, "#" + name), "created channel #" + name + ".",
            "SELECT COUNT(*) FROM registered_channels WHERE name = '#" + name + "'"};
  }
}

// Sends the burst's writes one after another until the connection ends; each write whose
// acknowledgement was read.
std::vector<AcknowledgedWrite> write_until_closed(Client& boss, const std::string& prefix,
                                                  std::atomic<int>& acknowledged) {
  std::vector<AcknowledgedWrite> stored;
  for (int n = 0;; ++n) {
    AcknowledgedWrite write = nth_write(prefix, n);
    boss.send(write.frame);
    bool seen = false;
    while (!seen) {
      const std::vector<Frame> frames = boss.frames(1, 10s);
      if (frames.empty()) {
        return stored; // the server closed the connection
      }
      seen = frames[0].payload.find(write.acknowledgement) != std::string::npos;
    }
    stored.push_back(std::move(write));
    acknowledged.fetch_add(1);
  }
}

TEST_F(ServeOrderedShutdown, ATerminationLosesNoAcknowledgedWrite) {
  // Early (before the first write is answered) and in the middle of the burst.
  const int moments[] = {0, 15, 60};
  for (const int after : moments) {
    SCOPED_TRACE("terminated after " + std::to_string(after) + " acknowledgements");
    start("ordered-shutdown-" + std::to_string(after));
    Client member(port_);
    ASSERT_EQ(login_answer(member, "Member", "e2e-secret"), 3);
    member.until_quiet();
    member.send(frame_bytes(218, ""));
    member.send(frame_bytes(218, ""));
    member.send(frame_bytes(218, ""));
    // The answer to the mode listing comes once the three reports are applied.
    member.send(frame_bytes(10203, ""));
    ASSERT_EQ(member.frames(1, 10s).size(), 1U);

    std::atomic<int> acknowledged{0};
    std::vector<AcknowledgedWrite> stored;
    std::thread writer([&] {
      Client boss(port_);
      if (login_answer(boss, "Boss", "e2e-secret") == 3) {
        boss.until_quiet();
        stored = write_until_closed(boss, "w" + std::to_string(after) + "x", acknowledged);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (acknowledged.load() < after && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const auto [result, took] = end_with(SIGTERM);
    writer.join();
    EXPECT_GE(stored.size(), static_cast<std::size_t>(after));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(took, kEndBound);
    EXPECT_EQ(result.err.find("SHUTDOWN_DEGRADED"), std::string::npos) << result.err;

    EXPECT_EQ(query("main.sqlite", "SELECT downloads FROM user_link_sync WHERE user_id = "
                                   "X'5A000000000000000000000000000003'"),
              "3");
    EXPECT_EQ(query("main.sqlite", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query("vwb-backup.sqlite", "PRAGMA integrity_check"), "ok");

    // The same data root serves again, with every stored account.
    launch_server();
    for (std::size_t n = 0; n < stored.size(); n += 4) {
      // A wrong password fails the check only for a registered name.
      const std::string name = "w" + std::to_string(after) + "x" + std::to_string(n);
      Client again(port_);
      again.send(frame_bytes(11, name + " wrong-password"));
      const std::vector<Frame> answer = again.frames(1, 10s);
      ASSERT_EQ(answer.size(), 1U) << name;
      EXPECT_EQ(answer[0].type, 0) << name << " is registered";
    }
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait().exit_code, 0);
    server_.reset();
    // Every acknowledged write outlived both ends.
    for (const AcknowledgedWrite& write : stored) {
      EXPECT_EQ(query("main.sqlite", write.stored_sql), "1") << write.stored_sql;
    }
  }
}

TEST_F(ServeOrderedShutdown, AStalledReaderAndASilentConnectionDoNotHoldTheEnd) {
  start("ordered-shutdown-stalled");
  Client stalled(port_);
  ASSERT_EQ(login_answer(stalled, "stalled", "pass1"), 3);
  Client sender(port_);
  ASSERT_EQ(login_answer(sender, "sender", "pass2"), 3);
  sender.until_quiet();
  // The stalled client reads nothing more while private messages fill its outbox.
  const std::string text(4000, 'x');
  for (int n = 0; n < 400; ++n) {
    sender.send(frame_bytes(205, "stalled " + text));
  }
  // Connected, but never a byte: half open as far as the server can tell.
  bool connected = false;
  const int silent = connect_loopback(port_, connected);
  ASSERT_TRUE(connected);

  const auto [result, took] = end_with(SIGINT);
  ::close(silent);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(took, kEndBound);
  EXPECT_EQ(result.err.find("SHUTDOWN_DEGRADED"), std::string::npos) << result.err;
}

} // namespace
} // namespace kestrum::e2e
