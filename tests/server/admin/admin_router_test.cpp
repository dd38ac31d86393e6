#include "admin/admin_router.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admin/shutdown_route.hpp"
#include "async/shutdown_watch.hpp"

namespace kestrum {
namespace {

AdminHandler answer(unsigned status, std::string body) {
  return [status, body](const AdminRequest&) { return AdminResponse{status, body, {}}; };
}

TEST(AdminRouter, ExactPathsMethodsAndTheFallback) {
  AdminRouter router;
  router.route("GET", "/a", answer(200, "get a"));
  router.route("PUT", "/a", answer(200, "put a"));
  AdminRouter group;
  group.route("GET", "/b", answer(200, "get b"));
  group.route("GET", "/a", answer(201, "replaced"));
  router.merge(std::move(group));

  struct Case {
    std::string method;
    std::string path;
    AdminResponse expected;
  };
  const Case cases[] = {
      {"GET", "/a", {201, "replaced", {}}},
      {"PUT", "/a", {200, "put a", {}}},
      {"GET", "/b", {200, "get b", {}}},
      {"POST", "/a", {405, "method not allowed\n", "GET, PUT"}},
      {"get", "/b", {405, "method not allowed\n", "GET"}},
      {"GET", "/b/", admin_fallback_response()},
      {"GET", "/", admin_fallback_response()},
      {"POST", "/unknown", admin_fallback_response()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(router.handle({c.method, c.path}), c.expected) << c.method << " " << c.path;
  }
  EXPECT_EQ(admin_fallback_response().status, 503u);
}

TEST(ShutdownRoute, APostSetsTheWatchAndAnswersNoContent) {
  const auto shutdown = make_shutdown_watch();
  const AdminRouter router = shutdown_route("/quit", shutdown);
  EXPECT_EQ(router.handle({"GET", "/quit"}).status, 405u);
  EXPECT_FALSE(shutdown->get());
  EXPECT_EQ(router.handle({"POST", "/quit"}), (AdminResponse{204, "", {}}));
  EXPECT_TRUE(shutdown->get());
  EXPECT_EQ(router.handle({"POST", "/quit"}).status, 204u) << "again";
  EXPECT_TRUE(shutdown->get());
}

} // namespace
} // namespace kestrum
