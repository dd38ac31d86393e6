// The share catalogue of the real `serve`: it is created in a new generation directory
// of the share temp root and taken down in order at SIGINT; with a share temp root that
// cannot be made, logins still work and the failure is reported once.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A data root with the settings of a server on a free port; `prepare` runs on it before
// the server starts.
struct ShareServe {
  fs::path scratch;
  fs::path root;
  unsigned short port = 0;
};

template <class Prepare>
ShareServe prepare_share_serve(const std::string& name, Prepare prepare) {
  ShareServe serve;
  serve.scratch = fs::canonical(fresh_scratch(name));
  serve.root = serve.scratch / "root";
  const auto init =
      run_to_end(kestrum_binary(), {"init", "--data-dir", serve.root.string()}, serve.scratch);
  EXPECT_EQ(init.exit_code, 0) << init.err;
  serve.port = free_loopback_port();
  sqlite_exec(serve.root / "main.sqlite", open_nap_settings_sql(serve.port, "hello"));
  prepare(serve.root);
  return serve;
}

// Logs `nick` in and waits for the greeting (the server is fully started then).
void log_in(Client& client, const std::string& nick) {
  ASSERT_TRUE(client.connected());
  client.send(frame_bytes(2, nick + " secret 6699 \"e2e client\" 0"));
  const auto frames = client.frames(1, 20s);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].type, 3) << "the login acknowledgement";
}

TEST(ShareCatalogueEndToEnd, ServeKeepsItsCatalogueInANewGenerationDirectory) {
  const ShareServe serve = prepare_share_serve("share-catalogue", [](const fs::path&) {});
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", serve.root.string(), "--admin-bind", "127.0.0.1:0"},
                      serve.scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  Client client(serve.port);
  log_in(client, "sharer");

  std::vector<fs::path> generations;
  for (const auto& entry : fs::directory_iterator(serve.root / "kestrum-server")) {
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

  server.signal(SIGINT);
  EXPECT_TRUE(client.closed_within(10s));
  const auto result = server.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "KESTRUM_SHARE_"),
            count_of(result.err, "KESTRUM_SHARE_TEMP_STALE"))
      << "no share failure: the writer was joined and the catalogue closed\n"
      << result.err;
  EXPECT_FALSE(fs::exists(generations[0])) << "the run's directory went with the orderly end";
}

TEST(ShareCatalogueEndToEnd, AnUnusableShareTempRootLeavesLoginsWithoutShares) {
  // A file where the share temp root would be.
  const ShareServe serve =
      prepare_share_serve("share-catalogue-unusable", [](const fs::path& root) {
        std::ofstream(root / "kestrum-server") << "not a directory";
      });
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", serve.root.string(), "--admin-bind", "127.0.0.1:0"},
                      serve.scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  Client client(serve.port);
  log_in(client, "sharer");
  EXPECT_FALSE(client.closed_within(200ms));

  server.signal(SIGINT);
  const auto result = server.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(count_of(result.err, "KESTRUM_SHARE_STORAGE_FAILED error_id=share-temp-io "
                                 "logins=without-shares\n"),
            1U)
      << result.err;
  EXPECT_EQ(count_of(result.err, "KESTRUM_SHARE_STORAGE_FAILED"), 1U);
}

} // namespace
} // namespace kestrum::e2e
