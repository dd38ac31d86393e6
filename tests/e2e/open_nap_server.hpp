#pragma once

// A real `kestrum serve` for the OpenNap end-to-end tests: a fresh data root, the
// settings of a server on a free loopback port that admits unregistered users, and the
// server started and stopped around each test.

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

// Switches the stored points settings on or off.
inline std::string points_switch_sql(bool on) {
  return settings_change_sql("points", {{"enabled", on ? "json('true')" : "json('false')"}});
}

// How long the test servers give a connection to log in (and a link its login steps).
inline constexpr std::uint64_t kTestLoginTimeoutMs = 20'000;

// The settings rows of a server on 127.0.0.1:`port` named "e2e.example" (8 sessions,
// payloads up to 8192 bytes, English texts, unregistered users admitted at level User,
// no update check: tests never ask an outside service)
// with `motd_json`, a JSON string body (escapes allowed), as its message of the day.
// A login must be answered within `login_timeout_ms` of the connection: a registered
// login's password check waits on the blocking pool, which a busy machine can hold up for
// seconds, so the default leaves room for that; a test of the timeout itself sets its own.
inline std::string open_nap_settings_sql(unsigned short port, const std::string& motd_json,
                                         std::uint64_t login_timeout_ms = kTestLoginTimeoutMs) {
  const std::string listeners =
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}";
  const std::string runtime =
      R"({"serverFqdn":"e2e.example","maxSessions":8,"maxPayload":8192,"loginTimeoutMillis":)" +
      std::to_string(login_timeout_ms) +
      R"(,"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,)"
      R"("updateCheckEnabled":false,)"
      R"("motd":")" +
      motd_json + R"("})";
  // No meta port unless a test asks for one: the stored default would bind a fixed port.
  // Points off unless a test switches them on (`points_enabled_sql`): with points on, a
  // registered login is told its balance, a 404 that tests of other things do not expect.
  return app_settings_row("open_nap_listeners", listeners) +
         app_settings_row("open_nap_runtime", runtime) + server_identity_row() +
         "UPDATE server_link_settings SET meta_ports = '' WHERE id = 1;" + points_switch_sql(false);
}

inline std::string points_enabled_sql() {
  return points_switch_sql(true);
}

// Switches the reconnect cooldown off, for tests whose users log in again at once (or
// whose refused logins would hold the next ones back).
inline std::string no_reconnect_cooldown_sql() {
  return runtime_settings_sql({{"reconnectCooldownEnabled", "json('false')"}});
}

// Raises the combined search rate limit to 20, for tests that search again until the
// files they look for have reached the catalogue.
inline std::string repeated_searches_sql() {
  return runtime_settings_sql({{"combinedQueryRateLimit", "20"}});
}

// Switches the chat flood guard off, for tests whose users send far faster than a person
// types.
inline std::string no_chat_flood_sql() {
  return runtime_settings_sql({{"chatFloodEnabled", "json('false')"}});
}

// The Argon2id hash (current parameters) of the password "e2e-secret" with the salt
// "kestrum-e2e-salt", as the account store writes it.
inline const std::string kE2eSecretHash = "$argon2id$v=19$m=19456,t=2,p=1$a2VzdHJ1bS1lMmUtc2FsdA$"
                                          "zGoioHUDVKnQem/UQBT9kBLYn4BtPmzNfG4lq4xECxQ";

// A registered account `name` at `level` with the password "e2e-secret" and the id of
// the 32 hex digits `id_hex`: every row a registered account has, which the store's
// integrity check at start requires.
inline std::string registered_account_sql(const std::string& id_hex, const std::string& name,
                                          int level) {
  const std::string id = "X'" + id_hex + "'";
  std::string key = name;
  for (char& c : key) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
         "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (" +
         id + ", '" + name + "', '" + key + "', 1, '" + kE2eSecretHash + "', 'normal', " +
         std::to_string(level) +
         ", 1, 10, 10, 'e2e');"
         "INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (" +
         id +
         ", 'visible');"
         "INSERT INTO user_link_sync (user_id, downloads, uploads, last_seen, state_bits, "
         "created, created_by, last_set_by) VALUES (" +
         id +
         ", 0, 0, 0, 0, 10, 'e2e', 'e2e');"
         "INSERT INTO registration_presence (user_id, present) VALUES (" +
         id +
         ", 1);"
         "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (" +
         id + ", 0, '2026-01-01T00:00:00.000Z');";
}

// A server (its message of the day "Welcome") whose Admin "Boss" is registered as
// `boss_id_hex`, without the reconnect cooldown: tests whose refused logins would hold
// the next ones back.
inline std::string boss_without_cooldown_sql(unsigned short port, const std::string& boss_id_hex) {
  return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
         registered_account_sql(boss_id_hex, "Boss", 3);
}

// True once `holds` does, tried for up to five seconds: a change a request makes is
// stored or spread shortly after its answer.
template <class Check>
bool eventually(Check holds) {
  // Five seconds of waiting between the tries, however long each try takes on a busy machine.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class OpenNapServerTest : public ::testing::Test {
protected:
  // Initialises a data root in a fresh scratch folder called `name`, runs the SQL that
  // `sql_for_port` gives for a free port, and starts the server; returns once it has
  // written its version line.
  template <class SqlForPort>
  void start_server(const std::string& name, SqlForPort sql_for_port) {
    scratch_ = std::filesystem::canonical(fresh_scratch(name));
    root_ = scratch_ / "root";
    const auto init = init_data_root(root_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    port_ = free_loopback_port();
    sqlite_exec(root_ / "main.sqlite", sql_for_port(port_));
    launch_server();
  }

  // `start_server` with the environment variable `variable` set to `value` while the
  // server starts (it reads its switches then); a server started later does not see it.
  template <class SqlForPort>
  void start_server_with(const char* variable, const char* value, const std::string& name,
                         SqlForPort sql_for_port) {
    ::setenv(variable, value, 1);
    start_server(name, std::move(sql_for_port));
    ::unsetenv(variable);
  }

  // Stops the server cleanly and serves the same data root again.
  void restart_server() {
    ASSERT_TRUE(server_.has_value());
    server_->signal(SIGINT);
    const auto result = server_->wait();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    server_.reset();
    launch_server();
  }

  // The server ends cleanly on SIGINT.
  void TearDown() override {
    if (server_) {
      server_->signal(SIGINT);
      const auto result = server_->wait();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      // A failed test shows what the server wrote, so a fault seen only on another
      // machine can be read from its log.
      if (HasFailure()) {
        ADD_FAILURE() << "the server's output:\n" << result.err;
      }
    }
  }

  // A new client logged in as `nick` (data port 0) whose first answer must be the
  // acceptance; the rest of the greeting is not waited for, so that many logins do not
  // each wait for a quiet connection.
  std::unique_ptr<Client> logged_in(const std::string& nick, const std::string& password = "x") {
    auto client = std::make_unique<Client>(port_);
    client->send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
    const std::vector<Frame> first = client->frames(1, std::chrono::seconds(20));
    EXPECT_TRUE(!first.empty() && first[0].type == 3) << nick;
    return client;
  }

  // Logs `client` in as `nick` (link speed 3, data port 6699 unless the test gives one that
  // answers the server's probe, 0 for a firewalled client) and reads its greeting of
  // `greeting` frames, which opens with the login's acknowledgement (3).
  void log_in_for_greeting(Client& client, const std::string& nick, const std::string& password,
                           std::size_t greeting, unsigned short data_port = 6699) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " " + password + " " + std::to_string(data_port) +
                                   " \"e2e client 1.0\" 3"));
    const std::vector<Frame> frames = client.frames(greeting, std::chrono::seconds(20));
    ASSERT_EQ(frames.size(), greeting) << server_->err_so_far();
    EXPECT_EQ(frames[0].type, 3) << nick << ": " << frames[0];
  }

  // A new client logged in through log_in_for_greeting.
  Client greeted_client(const std::string& nick, const std::string& password, std::size_t greeting) {
    Client client(port_);
    log_in_for_greeting(client, nick, password, greeting);
    return client;
  }

  void launch_server() {
    std::vector<std::string> args{"serve", "--data-root", root_.string(), "--admin-bind",
                                  "127.0.0.1:0"};
    args.insert(args.end(), extra_serve_args_.begin(), extra_serve_args_.end());
    server_.emplace(binary_.empty() ? kestrum_binary() : binary_, std::move(args), scratch_);
    ASSERT_TRUE(wait_for_err(*server_, kVersionLine)) << server_->err_so_far();
  }

  std::filesystem::path scratch_;
  std::filesystem::path root_;
  unsigned short port_ = 0;
  // Further `serve` options, set before start_server.
  std::vector<std::string> extra_serve_args_;
  // Another copy of the program to run, set before start_server; empty: the one built.
  std::filesystem::path binary_;
  std::optional<ChildProcess> server_;
};

// A server whose message of the day has two lines, so that every login's greeting holds
// five frames.
class TwoLineMotdServerTest : public OpenNapServerTest {
protected:
  // Starts the server of `name` with `extra_sql` run after its settings.
  void start_two_line_motd_server(const std::string& name, std::string extra_sql) {
    start_server(name, [&extra_sql](unsigned short port) {
      return open_nap_settings_sql(port, R"(Line one\nLine two)") + extra_sql;
    });
  }

  // A new client logged in as `nick` (link speed 3) whose greeting has been read.
  Client greeted(const std::string& nick, const std::string& password = "x") {
    return greeted_client(nick, password, 5);
  }
};

} // namespace kestrum::e2e
