// The share catalogue of the real `serve`: it is created in a new generation directory
// of the share temp root and taken down in order at SIGINT; with a share temp root that
// cannot be made, logins and private messages still work, the failure is reported
// once, and each session is told once that sharing is out of service (in the channel a
// search was typed in, when it was).

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A served data root with the settings of a server on a free port, and one client
// logged in to it.
class ShareCatalogueEndToEnd : public ::testing::Test {
protected:
  // Initialises the data root in a scratch folder called `name`, runs `prepare` on it,
  // starts the server and logs a client in (the start is complete then).
  template <class Prepare>
  void serve_and_log_in(const std::string& name, Prepare prepare) {
    const fs::path scratch = fs::canonical(fresh_scratch(name));
    root_ = scratch / "root";
    const auto init = init_data_root(root_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    port_ = free_loopback_port();
    sqlite_exec(root_ / "main.sqlite", open_nap_settings_sql(port_, "hello"));
    prepare(root_);
    server_.emplace(kestrum_binary(),
                    std::vector<std::string>{"serve", "--data-root", root_.string(), "--admin-bind",
                                             "127.0.0.1:0"},
                    scratch);
    ASSERT_TRUE(wait_for_err(*server_, kVersionLine)) << server_->err_so_far();
    client_.emplace(port_);
    ASSERT_TRUE(client_->connected());
    client_->send(frame_bytes(2, "sharer secret 6699 \"e2e client\" 0"));
    const auto frames = client_->frames(1, 20s);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, 3) << "the login acknowledgement";
  }

  fs::path root_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
  std::optional<Client> client_;
};

TEST_F(ShareCatalogueEndToEnd, ServeKeepsItsCatalogueInANewGenerationDirectory) {
  serve_and_log_in("share-catalogue", [](const fs::path&) {});
  ASSERT_TRUE(server_ && client_);

  std::vector<fs::path> generations;
  for (const auto& entry : fs::directory_iterator(root_ / "kestrum-server")) {
    if (entry.is_directory()) {
      generations.push_back(entry.path());
    }
  }
  ASSERT_EQ(generations.size(), 1U);
  EXPECT_EQ(generations[0].filename().string().size(), 36U) << "named by a UUID";
  const fs::path database = generations[0] / "shares.sqlite";
  ASSERT_TRUE(fs::is_regular_file(database));
  EXPECT_EQ(sqlite_query(database, "SELECT schema_version FROM share_schema_metadata"), "14");
  EXPECT_EQ(sqlite_query(database, "PRAGMA journal_mode"), "wal");

  server_->signal(SIGINT);
  EXPECT_TRUE(client_->closed_within(10s));
  const auto result = server_->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, "KESTRUM_SHARE_"),
            occurrences(result.err, "KESTRUM_SHARE_TEMP_STALE"))
      << "no share failure: the writer was joined and the catalogue closed\n"
      << result.err;
  EXPECT_FALSE(fs::exists(generations[0])) << "the run's directory went with the orderly end";
}

TEST_F(ShareCatalogueEndToEnd, AnUnusableShareTempRootLeavesLoginsWithoutShares) {
  // A file where the share temp root would be.
  serve_and_log_in("share-catalogue-unusable", [](const fs::path& root) {
    std::ofstream(root / "kestrum-server") << "not a directory";
    sqlite_exec(root / "main.sqlite", "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;");
  });
  ASSERT_TRUE(server_ && client_);
  Client other(port_);
  ASSERT_TRUE(other.connected());
  other.send(frame_bytes(2, "other secret 6699 \"e2e client\" 0"));
  const auto greeting = other.frames(1, 20s);
  ASSERT_EQ(greeting.size(), 1U);
  EXPECT_EQ(greeting[0].type, 3) << "the second login acknowledgement";
  // What follows each acknowledgement (the greeting's other frames) is not looked at.
  (void)other.until_quiet();
  (void)client_->until_quiet();
  client_->send(frame_bytes(205, "other hello other"));
  EXPECT_EQ(other.frames(1, 10s), (std::vector<Frame>{{205, "sharer hello other"}}));
  other.send(frame_bytes(205, "sharer hello sharer"));
  EXPECT_EQ(client_->frames(1, 10s), (std::vector<Frame>{{205, "other hello sharer"}}));

  // Share requests: the session is told once that sharing is out of service; searches
  // and browses still get their end frames, a browse with the bytes the client sent.
  other.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
  EXPECT_EQ(other.frames(2, 10s),
            (std::vector<Frame>{{404, "Sharing, search and browse are unavailable because of a "
                                      "server failure. Chat and private messages still work."},
                                {202, ""}}));
  other.send(frame_bytes(100, "\"a.mp3\" 0 1 128 44100 60") +
             frame_bytes(200, "FILENAME CONTAINS \"song\"") + frame_bytes(211, "\x8b\xc8"));
  EXPECT_EQ(other.frames(2, 10s), (std::vector<Frame>{{202, ""}, {213, "\x8b\xc8"}}));

  // A search typed as a raw frame in a channel is told there.
  Client typist(port_);
  ASSERT_EQ(login_answer(typist, "typist", "secret"), 3);
  typist.send(frame_bytes(400, "#g"));
  ASSERT_EQ(frames_until(typist, 405).back(), (Frame{405, "#g"}));
  (void)typist.until_quiet();
  typist.send(frame_bytes(402, "#g >raw 200 FILENAME CONTAINS \"song\""));
  EXPECT_EQ(typist.frames(2, 10s),
            (std::vector<Frame>{{403, "#g Server Sharing, search and browse are unavailable because "
                                      "of a server failure. Chat and private messages still work."},
                                {202, ""}}));

  server_->signal(SIGINT);
  const auto result = server_->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, "KESTRUM_SHARE_RUNTIME_DEGRADED error_id=share-temp-io\n"), 1U)
      << result.err;
  EXPECT_EQ(occurrences(result.err, "KESTRUM_SHARE_STORAGE_FAILED error_id=share-temp-io "
                                 "logins=without-shares\n"),
            1U)
      << result.err;
  EXPECT_EQ(occurrences(result.err, "KESTRUM_SHARE_RUNTIME_DEGRADED"), 1U);
  EXPECT_EQ(occurrences(result.err, "KESTRUM_SHARE_STORAGE_FAILED"), 1U);
}

} // namespace
} // namespace kestrum::e2e
