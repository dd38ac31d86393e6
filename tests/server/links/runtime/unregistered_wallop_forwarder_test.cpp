// The operators' notice of a refused unregistered login as the link ports pass it on: a
// category-0 operator notice (8015) to every link, refused before any link work when
// its payload would exceed the caller's limit, and nothing at all once the runtime is
// gone.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/runtime/session_link_ports.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using UnregisteredWallopForwarderTest = testing::LinkRuntimeFixture;

TEST_F(UnregisteredWallopForwarderTest, TheNoticeGoesOutOnlyWhenItFitsTheCallersLimit) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::string notice = "unregistered login refused for ann"; // 34 bytes
  struct Case {
    std::size_t limit;
    std::vector<std::string> received;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {40, {"8015:404 0 " + notice}, {}}, // "404 0 " and the notice: exactly 40 bytes
      {39, {}, {"KESTRUM_SERVER_LINK_NOTICE_DEGRADED error=PayloadTooLarge\n"}},
      {10, {}, {"KESTRUM_SERVER_LINK_NOTICE_DEGRADED error=PayloadTooLarge\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    lines.clear();
    testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, c.limit); });
    EXPECT_EQ(testing::runtime_test_received(*outbox), c.received);
    EXPECT_EQ(lines, c.lines);
  }

  lines.clear();
  runtime.reset();
  testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, 40); });
  EXPECT_TRUE(lines.empty()) << "a gone runtime is as no link layer";
}

} // namespace
} // namespace kestrum
