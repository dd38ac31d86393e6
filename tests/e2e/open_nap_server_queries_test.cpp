// Server queries and control against the real `serve` on loopback: statistics, the
// version, the link and alias lists, the friend list, and a restart left to whoever
// started the server.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapServerQueriesEndToEnd : public OpenNapServerTest {
protected:
  void start() {
    start_server("open-nap-server-queries", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             registered_account_sql("5A000000000000000000000000000011", "Regina", 1) +
             registered_account_sql("5A000000000000000000000000000012", "Mona", 2) +
             registered_account_sql("5A000000000000000000000000000013", "Ada", 3) +
             registered_account_sql("5A000000000000000000000000000014", "Eve", 4);
    });
  }

  // Logs in; after the greeting Moderators and above are told their level, and only that
  // (`own_notices` frames in all).
  void log_in(Client& client, const std::string& nick, const std::string& password,
              std::size_t own_notices = 0) {
    log_in_for_greeting(client, nick, password, 4 + own_notices, 0);
  }
};

TEST_F(OpenNapServerQueriesEndToEnd, StatisticsVersionAndLists) {
  start();
  Client user(port_);
  log_in(user, "walker", "anything");
  // The server's console user is online too, so two users count.
  user.send(frame_bytes(214, ""));
  EXPECT_EQ(user.frames(1, 10s), (std::vector<Frame>{{214, "2 0 0"}}));

  user.send(frame_bytes(801, ""));
  const std::vector<Frame> version = user.frames(3, 10s);
  ASSERT_EQ(version.size(), 3U);
  EXPECT_EQ(version[0], (Frame{404, "--"}));
  EXPECT_TRUE(version[1].payload.starts_with("KESTRUM-SERVER ")) << version[1];
  EXPECT_EQ(version[2], (Frame{404, "--"}));

  // Without links: one empty 10112.
  user.send(frame_bytes(10112, ""));
  EXPECT_EQ(user.frames(1, 10s), (std::vector<Frame>{{10112, ""}}));

  Client mod(port_);
  log_in(mod, "Mona", "e2e-secret", 1);
  mod.send(frame_bytes(8119, ""));
  const std::vector<Frame> aliases = mod.frames(2, 10s);
  ASSERT_EQ(aliases.size(), 2U);
  EXPECT_TRUE(aliases[0].payload.starts_with("e2e.example  \t")) << aliases[0];
  EXPECT_EQ(aliases[1], (Frame{404, "Total: 1 items."}));
  user.send(frame_bytes(8119, ""));
  EXPECT_EQ(user.frames(1, 10s), (std::vector<Frame>{{404, "permission denied"}}));
}

TEST_F(OpenNapServerQueriesEndToEnd, AnAdminAddsAndListsFriends) {
  start();
  Client admin(port_);
  log_in(admin, "Ada", "e2e-secret", 1);
  admin.send(frame_bytes(8115, "add regina"));
  admin.send(frame_bytes(8115, "list"));
  // The Admin follows friend notices too: its own change comes back as a notice, which
  // may come before or after the list.
  std::vector<Frame> listed;
  bool told = false;
  for (const Frame& frame : admin.frames(4, 10s)) {
    if (frame == Frame{404, "Ada added Regina to friends list"}) {
      told = true;
    } else {
      listed.push_back(frame);
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(listed, (std::vector<Frame>{{404, "Friend:        \t\tTime online:"},
                                        {404, "Regina"},
                                        {404, "."}}));
  admin.send(frame_bytes(8115, "add nobody"));
  EXPECT_EQ(admin.frames(1, 10s),
            (std::vector<Frame>{{404, "Registered user nobody was not found."}}));
}

TEST_F(OpenNapServerQueriesEndToEnd, AnEliteSetsAVariableThatAnAdminReads) {
  start();
  // The Elite first, so that the Admin is not told of the Elite's login.
  Client elite(port_);
  log_in(elite, "Eve", "e2e-secret", 1);
  Client admin(port_);
  log_in(admin, "Ada", "e2e-secret", 1);
  admin.send(frame_bytes(810, "max_clones 4"));
  EXPECT_EQ(admin.frames(1, 10s), (std::vector<Frame>{{404, "permission denied"}}));

  elite.send(frame_bytes(810, "max_clones=3"));
  // The change is told to the operators, the Admin included.
  EXPECT_EQ(admin.frames(1, 10s), (std::vector<Frame>{{404, "Eve changed max_clones to 3"}}));
  admin.send(frame_bytes(810, "MAX_CLONES"));
  EXPECT_EQ(admin.frames(1, 10s), (std::vector<Frame>{{404, "max_clones = 3"}}));
}

// A read transaction held on the main database from outside the server, so that the
// server's final checkpoint finds a reader and reports itself busy.
class HeldReader {
public:
  explicit HeldReader(const std::filesystem::path& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN; SELECT COUNT(*) FROM app_settings;", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot hold a read transaction on " + database.string());
    }
  }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;
  ~HeldReader() { sqlite3_close_v2(db_); }

private:
  sqlite3* db_ = nullptr;
};

TEST_F(OpenNapServerQueriesEndToEnd, ARestartWithAnExitCodeEndsTheProcessWithIt) {
  extra_serve_args_ = {"--restart-exit-code", "75"};
  start();
  const HeldReader reader(root_ / "main.sqlite");
  Client admin(port_);
  log_in(admin, "Ada", "e2e-secret", 1);
  admin.send(frame_bytes(800, ""));
  EXPECT_EQ(admin.frames(1, 10s), (std::vector<Frame>{{404, "permission denied"}}));

  Client elite(port_);
  log_in(elite, "Eve", "e2e-secret", 1);
  elite.send(frame_bytes(800, ""));
  ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_SELF_RESTART_DELEGATED exit_code=75"))
      << server_->err_so_far();
  const auto result = server_->wait();
  EXPECT_EQ(result.exit_code, 75) << result.err;
  // The restart's own checkpoint met the reader.
  EXPECT_NE(result.err.find("KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=restart busy=1"),
            std::string::npos)
      << result.err;
  server_.reset();
}

TEST_F(OpenNapServerQueriesEndToEnd, ARestartWhoseProgramCannotStartLeavesTheServerServing) {
  // A copy of the program that loses its execute permission once it runs: the restarted
  // image could never start, so neither request may stop the server for it.
  const std::filesystem::path copy = fresh_scratch("restart-unstartable") / "kestrum";
  std::filesystem::copy_file(kestrum_binary(), copy);
  binary_ = copy;
  start();
  std::filesystem::permissions(copy,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const unsigned short admin_port = listening_port(server_->err_so_far());
  ASSERT_NE(admin_port, 0) << server_->err_so_far();

  Client elite(port_);
  log_in(elite, "Eve", "e2e-secret", 1);
  elite.send(frame_bytes(800, ""));
  ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_SELF_RESTART_DEGRADED spawn-failed "
                                     "error=failed to spawn new process: Permission denied"))
      << server_->err_so_far();
  // The page's restart is refused the same way.
  const std::string answer = admin_call(admin_port, "POST", "/api/v1/admin/server-process/restart");
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("restart_failed"), std::string::npos) << answer;

  // Everyone stays: the requester is still served, and a new login is accepted.
  elite.send(frame_bytes(214, ""));
  const std::vector<Frame> stats = elite.frames(1, 10s);
  ASSERT_EQ(stats.size(), 1U) << server_->err_so_far();
  EXPECT_EQ(stats[0].type, 214);
  Client later(port_);
  log_in(later, "walker", "anything");
  EXPECT_FALSE(server_->ended());
}

} // namespace
} // namespace kestrum::e2e
