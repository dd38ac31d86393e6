#pragma once

// A real `kestrum serve` for the OpenNap end-to-end tests: a fresh data root, the
// settings of a server on a free loopback port that admits unregistered users, and the
// server started and stopped around each test.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

// The settings rows of a server on 127.0.0.1:`port` named "e2e.example" (8 sessions,
// payloads up to 8192 bytes, English texts, unregistered users admitted at level User)
// with `motd_json`, a JSON string body (escapes allowed), as its message of the day.
inline std::string open_nap_settings_sql(unsigned short port, const std::string& motd_json,
                                         std::uint64_t login_timeout_ms = 5000) {
  const std::string listeners =
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}";
  const std::string runtime =
      R"({"serverFqdn":"e2e.example","maxSessions":8,"maxPayload":8192,"loginTimeoutMillis":)" +
      std::to_string(login_timeout_ms) +
      R"(,"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,)"
      R"("motd":")" +
      motd_json + R"("})";
  const std::string identity = R"({"serverId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  auto row = [](const std::string& section, const std::string& json) {
    return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
           "VALUES ('" +
           section + "', 1, '" + json + "', '2026-01-01T00:00:00.000Z', 'e2e');";
  };
  return row("open_nap_listeners", listeners) + row("open_nap_runtime", runtime) +
         row("server_identity", identity);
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
    const auto init =
        run_to_end(kestrum_binary(), {"init", "--data-dir", root_.string()}, scratch_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    port_ = free_loopback_port();
    sqlite_exec(root_ / "main.sqlite", sql_for_port(port_));
    server_.emplace(kestrum_binary(),
                    std::vector<std::string>{"serve", "--data-root", root_.string(), "--admin-bind",
                                             "127.0.0.1:0"},
                    scratch_);
    ASSERT_TRUE(wait_for_err(*server_, kVersionLine)) << server_->err_so_far();
  }

  // The server ends cleanly on SIGINT.
  void TearDown() override {
    if (server_) {
      server_->signal(SIGINT);
      const auto result = server_->wait();
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
  }

  std::filesystem::path scratch_;
  std::filesystem::path root_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
};

} // namespace kestrum::e2e
