// The operation log of a real `serve`: logins, searches, browses and logouts of scripted
// clients are lines of logs/operations.jsonl with the client's address; a transfer's
// line names the sharer as its user and the one who asked as its target; a refused
// unregistered login leaves its audit row, its event, its rejection and the moderators'
// notice, each with the client text's secrets hidden, as an accepted login's standard-error line hides
// them; an
// operator's kill is an admin.action line with the notice's display document; a login
// whose address the local-to-global setting converts is a line naming both addresses;
// and the file keeps every recorded line across a SIGKILL (a torn last line is closed
// before the next run appends) and a SIGTERM right after a burst of logins.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> oplog_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::size_t oplog_count(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

// A whole record: one object from its id to its request id, nothing torn.
bool oplog_whole_record(const std::string& line) {
  return line.starts_with("{\"id\":\"") && line.find("\",\"timestampUtc\":\"") != std::string::npos &&
         (line.ends_with(",\"requestId\":null}") || line.ends_with("\"}"));
}

// The id's instance part ("<instance>:<sequence>").
std::string oplog_instance(const std::string& line) {
  const std::size_t start = std::string("{\"id\":\"").size();
  return line.substr(start, line.find(':', start) - start);
}

class OpenNapOperationLogEndToEnd : public OpenNapServerTest {
protected:
  std::filesystem::path log_file() const { return root_ / "logs" / "operations.jsonl"; }

  // Waits until the log file's lines satisfy `done`; the lines as last read.
  std::vector<std::string> wait_for_lines(
      const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = oplog_lines(file_bytes(log_file()));
      if (done(lines)) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  std::vector<std::string> wait_for_count(const std::string& part, std::size_t count) const {
    return wait_for_lines([&](const std::vector<std::string>& lines) {
      return oplog_count(lines, part) >= count;
    });
  }

  // Serves registered users only, its registered "Moderator" (id: 32 hex digits) logged
  // in: that connection, or none when the login failed.
  std::unique_ptr<Client> start_registered_only(const std::string& name, const std::string& id_hex) {
    start_server(name, [&id_hex](unsigned short port) {
      return open_nap_settings_sql(port, "hello") + registered_account_sql(id_hex, "Moderator", 2) +
             runtime_settings_sql({{"allowUnregistered", "json('false')"}});
    });
    auto moderator = std::make_unique<Client>(port_);
    if (login_answer(*moderator, "Moderator", "e2e-secret") != 3) {
      ADD_FAILURE() << "the moderator's login failed";
      return nullptr;
    }
    return moderator;
  }

  // `count` users log in one after another on connections of their own, kept open.
  std::vector<std::unique_ptr<Client>> log_in_users(int count, const std::string& prefix) const {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      EXPECT_EQ(login_answer(*clients.back(), prefix + std::to_string(i), "pw"), 3);
    }
    return clients;
  }
};

TEST_F(OpenNapOperationLogEndToEnd, LoginSearchBrowseAndLogoutAreLinesWithTheClientsAddress) {
  start_server("oplog-session", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  {
    Client alice(port_);
    ASSERT_EQ(login_answer(alice, "alice", "pw"), 3);
    alice.send(frame_bytes(200, "FILENAME CONTAINS \"needle\" MAX_RESULTS 10"));
    (void)alice.until_quiet();
    alice.send(frame_bytes(211, "alice"));
    (void)alice.until_quiet();
  }
  const std::vector<std::string> lines = wait_for_count("\"logout.completed\"", 1);
  const std::string address = "\"ip\":\"127.0.0.1\"";
  EXPECT_EQ(oplog_count(lines, "\"messageKey\":\"login.accepted\",\"actor\":\"alice\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"client\":\"e2e client 1.0\",\"ip\":\"127.0.0.1\",\"username\":\"alice\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"ip\":\"127.0.0.1\",\"reason\":\"peer_closed\",\"username\":\"alice\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"messageKey\":\"search.completed\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"messageKey\":\"browse.completed\""), 1U);
  for (const std::string& line : lines) {
    EXPECT_TRUE(oplog_whole_record(line)) << line;
  }
  EXPECT_EQ(oplog_count(lines, address), 2U);
}

TEST_F(OpenNapOperationLogEndToEnd, ATransferNamesTheSharerAndTheOneWhoAsked) {
  start_server("oplog-transfer", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  // bob asks carol for her file (a CP932 name); carol, reachable, accepts.
  const LoopbackDataPort carol_data;
  Client carol(port_);
  ASSERT_EQ(login_answer(carol, "carol", "pw", carol_data.port()), 3);
  Client bob(port_);
  ASSERT_EQ(login_answer(bob, "bob", "pw"), 3);
  const std::string file = "\"C:\\music\\\x8b\xc8.mp3\""; // 曲.mp3
  bob.send(frame_bytes(203, "carol " + file));
  ASSERT_FALSE(carol.frames(1, 20s).empty());
  carol.send(frame_bytes(608, "bob " + file));
  ASSERT_FALSE(bob.frames(1, 20s).empty());

  const std::vector<std::string> lines = wait_for_count("\"transfer.accepted\"", 1);
  ASSERT_EQ(oplog_count(lines, "\"messageKey\":\"transfer.accepted\",\"actor\":\"carol\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"fields\":{\"fileLabel\":\"曲.mp3\",\"targetUsername\":\"bob\","
                               "\"topology\":\"local_local\",\"username\":\"carol\"}"),
            1U);
}

TEST_F(OpenNapOperationLogEndToEnd, ARefusedUnregisteredLoginLeavesAnAuditRowAnEventAndANotice) {
  const std::unique_ptr<Client> logged_in =
      start_registered_only("oplog-unregistered", "5A000000000000000000000000000092");
  ASSERT_TRUE(logged_in);
  Client& moderator = *logged_in;
  Client guest(port_);
  EXPECT_NE(login_answer(guest, "guest", "anything"), 3);

  const std::vector<std::string> lines = wait_for_count("\"login.unregistered_rejected\"", 1);
  ASSERT_EQ(oplog_count(lines, "\"messageKey\":\"login.unregistered_rejected\",\"actor\":\"anonymous\""),
            1U);
  EXPECT_EQ(oplog_count(lines, "\"reasonKey\":\"unregistered_login_not_allowed\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"sourceIp\":\"127.0.0.1\""), 1U);
  EXPECT_TRUE(sqlite_answer_becomes(root_ / "main.sqlite",
                                    "SELECT actor || ' ' || target || ' ' || outcome FROM audit_events "
                                    "WHERE action = 'authentication.login.unregistered_rejected'",
                                    "anonymous guest rejected", 10s));
  const auto names_guest = [](const Frame& frame) { return holds(frame, 404, "username=guest"); };
  EXPECT_TRUE(next_frame_where(moderator, names_guest, 10s).has_value());

  // Like every refused login, it leaves one login.rejected, in the file and in the
  // administration API's history: the server's restriction refused it.
  const std::string rejected = "\"messageKey\":\"login.rejected\"";
  const std::vector<std::string> with_rejection = wait_for_count(rejected, 1);
  ASSERT_EQ(oplog_count(with_rejection, rejected), 1U);
  EXPECT_EQ(oplog_count(with_rejection, "\"reason\":\"access_restricted\""), 1U);
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0);
  const std::string page =
      http_body(admin_call(admin, "GET", "/api/v1/logs/history?before=" +
                                             oplog_instance(with_rejection.front()) +
                                             ":1000000&limit=1000"));
  EXPECT_EQ(occurrences(page, "login.rejected"), 1U) << page;
  EXPECT_EQ(occurrences(page, "\"reason\":\"access_restricted\""), 1U) << page;
}

TEST_F(OpenNapOperationLogEndToEnd, ARefusedUnregisteredLoginsSecretIsHiddenFromTheModeratorsToo) {
  const std::unique_ptr<Client> logged_in =
      start_registered_only("oplog-unregistered-secret", "5A000000000000000000000000000095");
  ASSERT_TRUE(logged_in);
  Client& moderator = *logged_in;
  (void)moderator.until_quiet();
  // A secret in the client text, and one in the password, which nothing shows.
  Client spy(port_);
  spy.send(frame_bytes(2, "spy token=s3cr3t 0 \"e2e token=zz9q 1.0\" 3"));
  EXPECT_TRUE(spy.closed_within(20s));

  const auto names_spy = [](const Frame& frame) { return holds(frame, 404, "username=spy"); };
  const std::optional<Frame> notice = next_frame_where(moderator, names_spy, 10s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->payload.find("client=e2e token=[REDACTED] 1.0 / "), std::string::npos)
      << notice->payload;
  const std::vector<std::string> lines = wait_for_count("\"login.unregistered_rejected\"", 1);
  EXPECT_EQ(oplog_count(lines, "\"clientName\":\"e2e token=[REDACTED] 1.0\""), 1U);
  for (const std::string& shown : std::vector<std::string>{notice->payload, file_bytes(log_file())}) {
    EXPECT_EQ(shown.find("zz9q"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  }
}

// The standard-error line of an accepted login shows the client text as the operation
// log does, its secret hidden; the login goes through unchanged.
TEST_F(OpenNapOperationLogEndToEnd, AnAcceptedLoginsStandardErrorLineHidesTheClientTextsSecret) {
  start_server("oplog-endpoint-secret", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  Client spy(port_);
  spy.send(frame_bytes(2, "spy pw 0 \"e2e token=zz9q 1.0\" 3"));
  const std::vector<Frame> answer = spy.frames(1, 20s);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0].type, 3);
  const std::string line = "KESTRUM_LOGIN_ENDPOINT user=spy ";
  ASSERT_TRUE(wait_for_err(*server_, line)) << server_->err_so_far();
  const std::string err = server_->err_so_far();
  const std::string shown = err.substr(err.find(line), err.find('\n', err.find(line)) - err.find(line));
  EXPECT_NE(shown.find(" client=e2e token=[REDACTED] 1.0 "), std::string::npos) << shown;
  EXPECT_EQ(err.find("zz9q"), std::string::npos) << err;
}

TEST_F(OpenNapOperationLogEndToEnd, AModeratorsKillIsAnAdminActionLineWithItsNotice) {
  start_server("oplog-admin-action", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") +
           registered_account_sql("5A000000000000000000000000000093", "Moderator", 2);
  });
  Client moderator(port_);
  ASSERT_EQ(login_answer(moderator, "Moderator", "e2e-secret"), 3);
  Client lamer(port_);
  ASSERT_EQ(login_answer(lamer, "lamer", "pw"), 3);
  moderator.send(frame_bytes(610, "lamer enough"));
  EXPECT_TRUE(lamer.closed_within(20s));

  // The moderator's login told the operators of its level, a notice from the server.
  const std::vector<std::string> lines = wait_for_count("\"admin.action\"", 2);
  ASSERT_EQ(oplog_count(lines, "\"messageKey\":\"admin.action\""), 2U);
  EXPECT_EQ(oplog_count(lines, "\"kind\":\"levelChange\",\"sourceKind\":\"server\""), 1U);
  EXPECT_EQ(oplog_count(lines, "\"details\":[{\"field\":\"reason\",\"value\":\"enough\"}],"
                               "\"kind\":\"kill\",\"sourceKind\":\"actor\","
                               "\"sourceName\":\"Moderator\",\"target\":\"lamer\"}"),
            1U);
  EXPECT_EQ(oplog_count(lines, "\"mode\":\"KILL\""), 1U);
}

TEST_F(OpenNapOperationLogEndToEnd, ALoginWhoseAddressIsConvertedIsReportedWithBothAddresses) {
  // Only Moderators and above are converted: the guest's login is neither converted nor
  // reported.
  start_server("oplog-local2global", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") +
           registered_account_sql("5A000000000000000000000000000094", "Moderator", 2) +
           runtime_settings_sql({{"local2globalExternalAddress", "'203.0.113.7'"},
                                 {"local2globalModeratorOnly", "json('true')"}});
  });
  // The frames of a login's greeting, the acknowledgement first.
  const auto greeting = [](Client& client, const std::string& nick, const std::string& password) {
    client.send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
    std::vector<Frame> frames = client.frames(1, 20s);
    EXPECT_TRUE(!frames.empty() && frames[0].type == 3) << nick;
    for (Frame& frame : client.until_quiet()) {
      frames.push_back(std::move(frame));
    }
    return frames;
  };
  Client guest(port_);
  EXPECT_FALSE(any_payload_holds(greeting(guest, "guest", "pw"), "local2global"));
  Client moderator(port_);
  EXPECT_TRUE(any_payload_holds(greeting(moderator, "Moderator", "e2e-secret"),
                                "local2global: Your IP Address converted from:127.0.0.1 to:203.0.113.7"));

  EXPECT_TRUE(wait_for_err(*server_,
                           "KESTRUM_LOCAL2GLOBAL_REPLACED user=Moderator from=127.0.0.1 to=203.0.113.7\n",
                           20s));
  const std::vector<std::string> lines = wait_for_count("\"local2global.login_notified\"", 1);
  EXPECT_EQ(oplog_count(lines, "\"messageKey\":\"local2global.login_notified\",\"actor\":\"Moderator\""),
            1U);
  EXPECT_EQ(oplog_count(lines, "\"from\":\"127.0.0.1\",\"to\":\"203.0.113.7\",\"username\":\"Moderator\""),
            1U);
  EXPECT_EQ(oplog_count(lines, "\"local2global."), 1U);
  EXPECT_EQ(server_->err_so_far().find("KESTRUM_LOCAL2GLOBAL_REPLACED user=guest"), std::string::npos);
}

TEST_F(OpenNapOperationLogEndToEnd, AKilledServerLosesNoRecordedLineAndTheNextRunAppends) {
  start_server("oplog-sigkill", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  constexpr std::size_t kLogins = 6;
  auto clients = log_in_users(kLogins, "user");
  std::vector<std::string> lines = wait_for_count("\"login.accepted\"", kLogins);
  server_->signal(SIGKILL);
  (void)server_->wait();
  server_.reset();
  clients.clear();

  const std::string before = file_bytes(log_file());
  lines = oplog_lines(before);
  EXPECT_EQ(oplog_count(lines, "\"login.accepted\""), kLogins);
  for (const std::string& line : lines) {
    EXPECT_TRUE(oplog_whole_record(line)) << line;
  }
  ASSERT_FALSE(lines.empty());
  const std::string first_run = oplog_instance(lines.front());

  // A record torn by a crash: the next run closes it before its first line.
  { std::ofstream(log_file(), std::ios::app | std::ios::binary) << "{\"id\":\"torn"; }
  launch_server();
  auto again = log_in_users(1, "later");
  lines = wait_for_count("\"actor\":\"later0\"", 1);
  const std::string after = file_bytes(log_file());
  ASSERT_TRUE(after.starts_with(before + "{\"id\":\"torn\n")) << after;
  const std::vector<std::string> added = oplog_lines(after.substr(before.size()));
  ASSERT_GE(added.size(), 2U);
  for (std::size_t i = 1; i < added.size(); ++i) {
    EXPECT_TRUE(oplog_whole_record(added[i])) << added[i];
    EXPECT_NE(oplog_instance(added[i]), first_run);
  }
  EXPECT_TRUE(added[1].starts_with("{\"id\":\"" + oplog_instance(added[1]) + ":1\""));
}

TEST_F(OpenNapOperationLogEndToEnd, SigtermRightAfterABurstOfLoginsKeepsEveryLogin) {
  start_server("oplog-sigterm", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  constexpr std::size_t kLogins = 6;
  auto clients = log_in_users(kLogins, "burst");
  server_->signal(SIGTERM);
  const ProcessResult ended = server_->wait();
  server_.reset();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const std::vector<std::string> lines = oplog_lines(file_bytes(log_file()));
  EXPECT_EQ(oplog_count(lines, "\"login.accepted\""), kLogins);
  for (const std::string& line : lines) {
    EXPECT_TRUE(oplog_whole_record(line)) << line;
  }
}

} // namespace
} // namespace kestrum::e2e
