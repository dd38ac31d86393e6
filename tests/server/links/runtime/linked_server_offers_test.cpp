// The linked servers as logins, the meta port and the extended report see them: only
// stored redirect targets are offered, with the figures their current link reported;
// a server linked under another generation, or not linked, is offered without figures.

#include "links/runtime/linked_server_offers.hpp"

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

class LinkedServerOffersTest : public LinkRuntimeFixture {
protected:
  std::vector<RedirectCandidate> candidates() {
    LinkedServerOffers offers(runtime, directory, &pool);
    return run_coro(io, [&offers] { return offers.redirect_candidates(); });
  }

  BlockingPool pool{1};
  std::shared_ptr<NetworkUserDirectory> directory = std::make_shared<NetworkUserDirectory>();
};

TEST_F(LinkedServerOffersTest, RedirectTargetsComeWithTheFiguresOfTheirCurrentLink) {
  insert({.host = "full.example", .port = 8888});
  insert({.host = "hidden.example", .port = 8889, .redirect_target = 0});
  insert({.host = "idle.example", .port = 8890});
  insert({.host = "stale.example", .port = 8891});
  (void)link("full.example", 31, LinkSessionState::Synchronized, 4);
  (void)link("stale.example", 32, LinkSessionState::Synchronized, 6);
  directory->set_link_route(LinkRoute{31, "full.example", "", 4, kLinkRouteUtf8});
  ASSERT_EQ(directory->update_link_stats(31, 4, {.users = 90, .third = 100, .flag = 1}), 1);
  // Figures of the server's earlier link, which the current one has not replaced.
  directory->set_link_route(LinkRoute{32, "stale.example", "", 5, kLinkRouteUtf8});
  ASSERT_EQ(directory->update_link_stats(32, 5, {.users = 1, .third = 100}), 1);

  const std::vector<RedirectCandidate> offered = candidates();
  ASSERT_EQ(offered.size(), 3U);
  EXPECT_EQ(offered[0], (RedirectCandidate{"full.example", 8888, 90, 100, true, true}));
  EXPECT_EQ(offered[1], (RedirectCandidate{"idle.example", 8890, 0, 0, false, false}));
  EXPECT_EQ(offered[2], (RedirectCandidate{"stale.example", 8891, 0, 0, false, false}));
}

TEST_F(LinkedServerOffersTest, NothingIsOfferedOnceTheRuntimeIsGone) {
  insert({.host = "full.example", .port = 8888});
  LinkedServerOffers offers(runtime, directory, &pool);
  runtime.reset();
  EXPECT_TRUE(run_coro(io, [&offers] { return offers.redirect_candidates(); }).empty());
  EXPECT_TRUE(run_coro(io, [&offers] { return offers.linked_servers(); }).empty());
}

} // namespace
} // namespace kestrum::testing
