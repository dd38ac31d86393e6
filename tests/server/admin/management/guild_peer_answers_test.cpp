// How a guild peer change through the administration API is answered: each store error
// by its code, a failed blocking task as unavailable, and a written change by whether
// the running guild took it up (a restart is required when none runs or its reload
// failed).

#include "admin/management/guild_peer_answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "guild/guild_peer_store.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::guild_peer_answers_test {
namespace {

namespace asio = boost::asio;
using StoreKind = GuildPeerStoreError::Kind;

GuildPeerSettings south_settings() {
  GuildPeerSettings settings;
  settings.hostname = "south.example";
  settings.port = 8888;
  settings.enabled = false; // its connector would only wait
  settings.key = testing::guild_test_key();
  return settings;
}

struct GuildPeerAnswersTest : ::testing::Test {
  asio::io_context io;
  asio::io_context connectors; // never run
  testing::AccountDatabase db;
  BlockingPool pool{2};
  std::shared_ptr<GuildService> guild = [this] {
    GuildServiceParts parts =
        testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
    parts.database = db.database();
    parts.pool = &pool;
    parts.executor = connectors.get_executor();
    return std::make_shared<GuildService>(std::move(parts));
  }();

  AdminResponse finish(GuildPeerChangeOutcome result, GuildRuntimeHandle runtime, unsigned status) {
    return testing::run_coro(io, [&] {
      return finish_guild_peer_change(std::move(result), std::move(runtime), status);
    });
  }
};

TEST_F(GuildPeerAnswersTest, StoreErrorsAndAFailedTaskAnswerTheirCodes) {
  struct Case {
    GuildPeerChangeOutcome result;
    unsigned status;
    std::string body;
  };
  const auto failed = [](StoreKind kind) {
    return GuildPeerChangeOutcome(std::unexpected(GuildPeerStoreError{kind, {}}));
  };
  const std::vector<Case> cases = {
      {failed(StoreKind::InvalidSettings), 400, R"({"error":"invalid_guild_peer"})"},
      {failed(StoreKind::AlreadyExists), 409, R"({"error":"guild_peer_exists"})"},
      {failed(StoreKind::RegisteredAsLink), 409, R"({"error":"registered_as_link"})"},
      {failed(StoreKind::NotFound), 404, R"({"error":"guild_peer_not_found"})"},
      {failed(StoreKind::Storage), 503, R"({"error":"guild_peers_unavailable"})"},
      {failed(StoreKind::InvalidStoredPeer), 503, R"({"error":"guild_peers_unavailable"})"},
      {std::nullopt, 503, R"({"error":"guild_peers_unavailable"})"},
  };
  for (const Case& c : cases) {
    // The running guild is not asked: nothing was written.
    const AdminResponse answer = finish(c.result, guild, 201);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_TRUE(guild->peer_table().entries.empty());
}

TEST_F(GuildPeerAnswersTest, AWrittenChangeReloadsTheRunningGuildOrAsksForARestart) {
  ASSERT_TRUE(insert_guild_peer(db.database(), south_settings()));
  const GuildPeerChangeOutcome written = std::expected<void, GuildPeerStoreError>();

  const AdminResponse without_guild = finish(written, nullptr, 201);
  EXPECT_EQ(without_guild.status, 201u);
  EXPECT_EQ(without_guild.body, R"({"restartRequired":true})");

  const AdminResponse reloaded = finish(written, guild, 200);
  EXPECT_EQ(reloaded.status, 200u);
  EXPECT_EQ(reloaded.body, R"({"restartRequired":false})");
  EXPECT_EQ(guild->peer_table().entries.count("south.example"), 1u);

  // A stored key that no longer opens: the row stays written, the reload fails.
  db.exec("DELETE FROM application_secrets");
  const AdminResponse unreadable = finish(written, guild, 200);
  EXPECT_EQ(unreadable.status, 200u);
  EXPECT_EQ(unreadable.body, R"({"restartRequired":true})");
}

} // namespace
} // namespace kestrum::guild_peer_answers_test
