// The share index as guild peers reach it: the outcome codes given instead of a stream
// (paused, remote search off, not a search, nobody of that name, an ignoring target).

#include "linked_commands/guild_share_answers.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"

namespace kestrum::guild_share_answers_test {
namespace {

struct GuildShareAnswersTest : ::testing::Test {
  testing::ShareRuntimeFixture shares;
  DeliveryHarness harness;
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  GuildShareAnswers answers{runtime};
  GuildShareAsk ask{"bob", std::string("bob(south.example)"), "south.example", 1, {}};

  GuildShareAnswersTest() {
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->shares = std::make_shared<ShareServices>(shares.services());
  }
  std::optional<std::uint8_t> search_outcome(const std::string& query) {
    auto result = shares.run([&] { return answers.search(ask, query, 5); });
    return result ? std::nullopt : std::optional(result.error());
  }
  std::optional<std::uint8_t> browse_outcome(const std::string& target) {
    auto result = shares.run([&] { return answers.browse(ask, target); });
    return result ? std::nullopt : std::optional(result.error());
  }
};

TEST_F(GuildShareAnswersTest, RefusalsComeAsOutcomeCodes) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal ivy = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  EXPECT_EQ(browse_outcome("nobody"), 1);
  EXPECT_EQ(browse_outcome("ivy"), 2);
  EXPECT_EQ(search_outcome("MAX_RESULTS 5"), 0) << "no FILENAME CONTAINS: not a search request";

  RuntimeLimits limits;
  limits.remote_search_enabled = false;
  runtime->runtime_limits.store(limits);
  EXPECT_EQ(search_outcome("FILENAME CONTAINS \"x\""), 5);
  runtime->runtime_limits.store(RuntimeLimits{});

  runtime->shares_paused_cell.store(1);
  EXPECT_EQ(search_outcome("FILENAME CONTAINS \"x\""), 5);
  EXPECT_EQ(browse_outcome("alice"), 5);
}

} // namespace
} // namespace kestrum::guild_share_answers_test
