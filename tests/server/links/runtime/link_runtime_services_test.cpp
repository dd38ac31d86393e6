// The link runtime's small services: registered rows reach the merge task only through
// a command handler.

#include "links/runtime/link_runtime_services.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

using LinkRuntimeServicesTest = LinkRuntimeFixture;

// start_registered_merge is called four times here: with neither part, with only the runner, with
// only the handler, and with both. The first three calls each leave one diagnostic line and start
// no merge.
TEST_F(LinkRuntimeServicesTest, RegisteredRowsNeedACommandHandlerAndTheMergeWork) {
  const auto three = [] { return std::vector<RegisteredAccountRow>(3); };
  start_registered_merge(runtime, 20, three());
  const std::string unavailable =
      "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-merge-unavailable count=3\n";
  // The line is compared before io has run, so the refusal has to be reported within the call
  // itself.
  EXPECT_EQ(lines, std::vector<std::string>{unavailable});

  std::vector<std::pair<std::int32_t, std::size_t>> merged;
  const RegisteredMergeRunner merge = [&merged](std::shared_ptr<ServerLinkRuntime> links,
                                                std::shared_ptr<LinkCommandHandler> handler,
                                                std::int32_t server,
                                                std::vector<RegisteredAccountRow> rows)
      -> asio::awaitable<void> {
    EXPECT_NE(links, nullptr);
    EXPECT_NE(handler, nullptr);
    merged.emplace_back(server, rows.size());
    co_return;
  };
  runtime->set_registered_merge_runner(merge);
  start_registered_merge(runtime, 20, three());
  // Running the context gives a merge queued by mistake the chance to show up in merged.
  io.run();
  EXPECT_TRUE(merged.empty()) << "a runtime without a command handler merges nothing";
  EXPECT_EQ(lines, (std::vector<std::string>{unavailable, unavailable}));

  lines.clear();
  // make_runtime takes the handler while building, so it is set first. The new runtime does not
  // have the runner registered on the old one.
  command_handler = std::make_shared<LinkCommandHandler>(LinkSinkHandles{});
  runtime = make_runtime(runtime_test_identity());
  start_registered_merge(runtime, 20, three());
  EXPECT_EQ(lines, std::vector<std::string>{unavailable}) << "no merge work registered yet";
  runtime->set_registered_merge_runner(merge);
  start_registered_merge(runtime, 20, three());
  // The earlier run left the context stopped; without restart, run would return at once and merged
  // would stay empty.
  io.restart();
  io.run();
  EXPECT_EQ(merged, (std::vector<std::pair<std::int32_t, std::size_t>>{{20, 3}}));
}

} // namespace
} // namespace kestrum::testing
