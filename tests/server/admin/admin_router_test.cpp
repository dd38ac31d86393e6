/*
 * Exercises admin routing in memory, with no listening socket: requests are filled in by hand,
 * passed to a router's handle or straight to the body readers, and the answers compared field by
 * field. Handlers from router_test_echo spell out in the body which route ran and what it
 * captured, so a wrong match shows as a wrong text. router_test_send drives one request to its end
 * on an io_context of its own, so only the router carries state from one call to the next. The
 * tests on body documents build no router, and the shutdown test watches a flag it shares with the
 * route.
 */
#include "admin/admin_router.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/shutdown_route.hpp"
#include "admin/ui_locale_document.hpp"
#include "async/shutdown_watch.hpp"
#include "server/admin/socket_address.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// A handler that answers `tag` and what it saw of the request.
AdminHandler router_test_echo(std::string tag) {
  // The tag lives in the closure, not in the coroutine frame, so the stored handler must outlive
  // the call. That holds here because router_test_send has the finished answer before it returns,
  // while the caller still owns the router.
  return [tag](AdminRequest request) -> asio::awaitable<AdminResponse> {
    std::string seen = tag;
    for (const auto& [name, value] : request.captures) {
      seen += " " + name + "=" + value;
    }
    // The query is held without its question mark: a target ending in "?limit=5" adds " ?limit=5"
    // to the answer, and a target without a query adds nothing.
    if (!request.query.empty()) {
      seen += " ?" + request.query;
    }
    co_return AdminResponse::text(200, seen);
  };
}

AdminResponse router_test_send(const AdminRouter& router, std::string method, std::string target) {
  asio::io_context io;
  AdminRequest request;
  request.method = std::move(method);
  testing::set_request_target(request, target);
  // A loopback peer by default; a test that depends on where the request comes from has to set the
  // peer itself.
  request.peer.remote = testing::address("127.0.0.1:5000");
  return testing::run_coro(io, [&] { return router.handle(std::move(request)); });
}

TEST(AdminRouter, SelectsRoutesMethodsAndCaptures) {
  AdminRouter router;
  router.route("GET", "/api/v1/admin/users/online", router_test_echo("online"));
  router.route("GET", "/api/v1/admin/users/{id}/points", router_test_echo("points"));
  router.route("PUT", "/api/v1/admin/users/{id}/points", router_test_echo("put points"));
  router.route("GET", "/api/v1/admin/users/{id}", router_test_echo("user"));
  // Two groups join their methods on one path.
  AdminRouter linked;
  linked.route("DELETE", "/api/v1/admin/users/online", router_test_echo("delete online"));
  router.merge(std::move(linked));

  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // A literal segment wins over a capture: "online" also fits {id} but reaches its own route,
  // while "offline" falls to {id}. Captures arrive percent-decoded, so a%20b is seen as "a b". In
  // a 405, Allow is sorted and HEAD joins wherever GET is registered: GET and PUT on the points
  // path give "GET,HEAD,PUT".
  const std::vector<Case> cases{
      {"GET", "/api/v1/admin/users/online", 200, "online", ""},
      {"DELETE", "/api/v1/admin/users/online", 200, "delete online", ""},
      {"GET", "/api/v1/admin/users/7/points?limit=5", 200, "points id=7 ?limit=5", ""},
      {"PUT", "/api/v1/admin/users/a%20b/points", 200, "put points id=a b", ""},
      {"GET", "/api/v1/admin/users/offline", 200, "user id=offline", ""},
      // HEAD runs GET (the server drops the body).
      {"HEAD", "/api/v1/admin/users/7", 200, "user id=7", ""},
      {"POST", "/api/v1/admin/users/7/points", 405, "", "GET,HEAD,PUT"},
      {"PUT", "/api/v1/admin/users/online", 405, "", "DELETE,GET,HEAD"},
      // No route: the 404 of a router without a fallback; an empty capture matches nothing.
      {"GET", "/api/v1/admin/users//points", 404, R"({"error":"not_found"})", ""},
      {"GET", "/api/v1/admin/settings/points", 404, R"({"error":"not_found"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const AdminResponse answer = router_test_send(router, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // An absent header and an empty one compare alike here, so an empty allow in a case means that
    // no methods are listed.
    EXPECT_EQ(answer.header("Allow").value_or(""), c.allow);
  }
}

TEST(AdminRouter, ADoubleRegistrationStopsTheBuildNamingIt) {
  AdminRouter router;
  router.route("GET", "/api/v1/ready", router_test_echo("a"));
  // Caught by hand because the message matters too: it has to name both the method and the path of
  // the route registered twice.
  try {
    router.route("GET", "/api/v1/ready", router_test_echo("b"));
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("GET /api/v1/ready"), std::string::npos);
  }
  // Each router is valid alone with its single PUT; the clash arises only when merge joins them.
  // The same goes for the two fallbacks below, since a router can hold just one.
  AdminRouter other;
  other.route("PUT", "/api/v1/x/{id}", router_test_echo("a"));
  AdminRouter clash;
  clash.route("PUT", "/api/v1/x/{id}", router_test_echo("b"));
  EXPECT_THROW(other.merge(std::move(clash)), std::logic_error);

  AdminRouter first;
  first.fallback(router_test_echo("f1"));
  AdminRouter second;
  second.fallback(router_test_echo("f2"));
  EXPECT_THROW(first.merge(std::move(second)), std::logic_error);
}

TEST(AdminRouter, LayersWrapWhatIsThereAndMayAskTheRouteAgain) {
  AdminRouter router;
  router.route("GET", "/doc", router_test_echo("get"));
  router.route("PUT", "/doc", router_test_echo("put"));
  router.fallback(router_test_echo("fallback"));
  // An inner layer that asks GET of the same route before a PUT, as a revision check does.
  router.layer([](AdminRequest request, const AdminHandler& next) -> asio::awaitable<AdminResponse> {
    if (request.method != "PUT") {
      co_return co_await next(std::move(request));
    }
    // A copy, because the original is still needed for the PUT and is moved into next afterwards.
    // Calling next twice is allowed, and each call selects the handler by the method of the
    // request it is given.
    AdminRequest internal = request;
    internal.method = "GET";
    const AdminResponse current = co_await next(std::move(internal));
    AdminResponse answer = co_await next(std::move(request));
    // The GET has finished before the PUT starts, so the body reads "get+put". Of the first answer
    // only the body is used; status and headers are those of the PUT.
    answer.body = current.body + "+" + answer.body;
    co_return answer;
  });
  // Adds its header after the inner answer is complete, so x-outer marks whatever has passed
  // through the layers.
  router.layer([](AdminRequest request, const AdminHandler& next) -> asio::awaitable<AdminResponse> {
    AdminResponse answer = co_await next(std::move(request));
    answer.headers.emplace_back("x-outer", "1");
    co_return answer;
  });
  // Merged after the layers: not wrapped.
  AdminRouter late;
  late.route("GET", "/late", router_test_echo("late"));
  router.merge(std::move(late));

  const AdminResponse put = router_test_send(router, "PUT", "/doc");
  EXPECT_EQ(put.body, "get+put");
  EXPECT_EQ(put.header("x-outer"), "1");
  const AdminResponse fallback = router_test_send(router, "POST", "/elsewhere");
  EXPECT_EQ(fallback.body, "fallback");
  EXPECT_EQ(fallback.header("x-outer"), "1");
  // The path exists but not with POST, so the answer is 405 and not the fallback, which served
  // /elsewhere because no route has that path.
  const AdminResponse refused = router_test_send(router, "POST", "/doc");
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(refused.header("x-outer"), "1") << "a 405 passes the layers too";
  EXPECT_EQ(router_test_send(router, "GET", "/late").header("x-outer"), std::nullopt);
}

TEST(AdminRouter, ServicesAndBodyLimitsFollowTheRoute) {
  AdminRouter router;
  router.route("POST", "/api/v1/auth/login", router_test_echo("login"), {.body_limit = 4096});
  router.route("GET", "/api/v1/needs", [](AdminRequest request) -> asio::awaitable<AdminResponse> {
    // The services pointer is tested before it is dereferenced. No services at all and services
    // without open_nap end in the same 500.
    if (!request.services || !request.services->open_nap) {
      co_return AdminResponse::missing_service("OpenNapService");
    }
    co_return AdminResponse::text(200, "ok");
  });
  router.services(std::make_shared<const AdminServices>());
  // The limit can be asked by path alone, before a handler runs. A route without a limit of its
  // own and a path without a route both give the default of 2,097,152 bytes.
  EXPECT_EQ(router.body_limit("/api/v1/auth/login"), 4096u);
  EXPECT_EQ(router.body_limit("/api/v1/needs"), 2'097'152u);
  EXPECT_EQ(router.body_limit("/anything/else"), 2'097'152u);

  const AdminResponse missing = router_test_send(router, "GET", "/api/v1/needs");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(missing.body.find("OpenNapService"), std::string::npos);
}

// A group's state for the admin_routes_over tests: the handlers answer its name, or
// where the copy they were given lives.
struct RouterTestGroup {
  std::string name;
};
using SharedRouterTestGroup = std::shared_ptr<const RouterTestGroup>;

asio::awaitable<AdminResponse> router_test_group_name(SharedRouterTestGroup group,
                                                      AdminRequest /*request*/) {
  co_return AdminResponse::text(200, group->name);
}

// Answers the address of the state as text, so that two routes can be compared for identity and
// not just for equal contents. The router keeps its states alive between the calls, so equal
// addresses mean one object.
asio::awaitable<AdminResponse> router_test_group_copy(SharedRouterTestGroup group,
                                                      AdminRequest /*request*/) {
  co_return AdminResponse::text(200, std::to_string(reinterpret_cast<std::uintptr_t>(group.get())));
}

// Takes the state itself where the handlers above take a shared pointer to it; the parameter type
// decides which form admin_routes_over hands out.
asio::awaitable<AdminResponse> router_test_value_name(RouterTestGroup group,
                                                      AdminRequest /*request*/) {
  co_return AdminResponse::text(200, group.name);
}

TEST(AdminRouter, AGroupSharesOneStateAndKeepsEachRoutesOptions) {
  // The options {std::nullopt, true} set no limit of their own and ask for a streamed body, so
  // /group/file keeps the default limit while streams_body turns true for it alone.
  const AdminRouter router =
      admin_routes_over(RouterTestGroup{"backups"},
                        {
                            {"GET", "/group/settings", router_test_group_name},
                            {"POST", "/group/run", router_test_group_copy},
                            {"PUT", "/group/file", router_test_group_copy, {std::nullopt, true}},
                            {"POST", "/group/small", router_test_group_name, {.body_limit = 64}},
                        });
  EXPECT_EQ(router_test_send(router, "GET", "/group/settings").body, "backups");
  EXPECT_EQ(router_test_send(router, "POST", "/group/small").body, "backups");
  const std::string run_copy = router_test_send(router, "POST", "/group/run").body;
  EXPECT_EQ(router_test_send(router, "PUT", "/group/file").body, run_copy)
      << "every route holds the one shared copy";

  struct Case {
    std::string path;
    bool streamed;
    std::size_t limit;
  };
  const std::vector<Case> cases{
      {"/group/settings", false, 2'097'152},
      {"/group/run", false, 2'097'152},
      {"/group/file", true, 2'097'152},
      {"/group/small", false, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(router.streams_body(c.path), c.streamed);
    EXPECT_EQ(router.body_limit(c.path), c.limit);
  }

  // A state the handlers take by value is copied into each route as it is.
  const AdminRouter by_value =
      admin_routes_over(RouterTestGroup{"points"}, {{"GET", "/value", router_test_value_name}});
  EXPECT_EQ(router_test_send(by_value, "GET", "/value").body, "points");
}

TEST(AdminRouter, RequestBodiesReadThroughTheAdministrationReader) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    bool exceeded;
    // 0 is no HTTP status here; it marks a body that is read successfully.
    unsigned status;
  };
  // The 413 comes from the flag and not from counting: 100 spaces are far below the default limit,
  // and though they are no JSON either, the flag is judged first. JSON that breaks off gives 400,
  // while well-formed JSON with a number where the locale string belongs gives 422.
  const std::vector<Case> cases{
      {"application/json", R"({"locale":"en"})", false, 0},
      {std::nullopt, R"({"locale":"en"})", false, 415},
      {"application/json", std::string(100, ' '), true, 413},
      {"application/json", R"({"locale":)", false, 400},
      {"application/json", R"({"locale":1})", false, 422},
  };
  for (const Case& c : cases) {
    AdminRequest request;
    if (c.content_type) {
      request.headers.set("Content-Type", *c.content_type);
    }
    request.body = c.body;
    request.body_limit_exceeded = c.exceeded;
    const auto read = admin_api::read_request_body<UiLocaleDocument>(request.request_body());
    if (c.status == 0) {
      EXPECT_TRUE(read.has_value()) << c.body;
    } else {
      // Fatal on purpose: the next step reads the error, which exists only when the read failed.
      ASSERT_FALSE(read.has_value()) << c.body;
      EXPECT_EQ(AdminResponse::refusal(read.error()).status, c.status) << c.body;
    }
  }
}

TEST(AdminRouter, AdminDocumentsAskTheAdministratorBeforeTheBody) {
  const AuthenticatedAdmin alice{.username = "alice", .fingerprint = {}};
  struct Case {
    // Presence is what counts: a default AuthenticatedAdmin with no username is still an
    // administrator and gets its document, while std::nullopt gets 401.
    std::optional<AuthenticatedAdmin> admin;
    bool json;
    std::string body;
    unsigned status; // 0: the document is read
    std::string answer;
  };
  const std::vector<Case> cases{
      {alice, true, R"({"locale":"de"})", 0, ""},
      {AuthenticatedAdmin{}, true, R"({"locale":"de"})", 0, ""},
      // Without an administrator nothing of the body is looked at, however bad it is.
      {std::nullopt, true, R"({"locale":"de"})", 401, ""},
      {std::nullopt, false, R"({"locale":)", 401, ""},
      {alice, false, R"({"locale":"de"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {alice, true, R"({"locale":)", 400, ""},
      {alice, true, R"({"locale":1})", 422, ""},
  };
  for (const Case& c : cases) {
    const AdminRequest request = testing::admin_request(
        {.method = "PUT", .path = "/p", .body = c.body, .json = c.json, .admin = c.admin});
    // Both readers take the same const request, so the first leaves the body intact for the second
    // and their results can be compared directly.
    const auto front = admin_document<UiLocaleDocument>(request);
    const auto plain = request_document<UiLocaleDocument>(request);
    if (c.status == 0) {
      ASSERT_TRUE(front.has_value()) << c.body;
      EXPECT_EQ(front->admin.actor(), c.admin->actor());
      EXPECT_EQ(front->document.locale, "de");
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(plain->locale, "de");
      continue;
    }
    ASSERT_FALSE(front.has_value()) << c.body;
    EXPECT_EQ(front.error().status, c.status) << c.body;
    // The check on the plain reader below uses json as its expected result. This works because the
    // 401 case with json set has a good document and the one without has a broken one; a new 401
    // case with json set and a bad body would need an expectation of its own.
    if (c.status == 401) {
      EXPECT_TRUE(front.error().body.empty());
      EXPECT_TRUE(front.error().headers.empty());
      // The body alone is the plain reader's business: it reads it whoever asks.
      EXPECT_EQ(plain.has_value(), c.json) << c.body;
      continue;
    }
    // The reader's refusal, as the plain reader answers it.
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().status, c.status);
    EXPECT_EQ(front.error().body, plain.error().body);
    EXPECT_EQ(front.error().header("content-type"), "text/plain; charset=utf-8");
    // An empty answer leaves the wording open: then only the agreement of both readers is checked,
    // not the text itself.
    if (!c.answer.empty()) {
      EXPECT_EQ(front.error().body, c.answer);
    }
  }
}

TEST(ShutdownRoute, ALoopbackPostSetsTheWatchOthersFindNothing) {
  // The route and the test share this one watch, which is how the test sees what the handler has
  // set.
  const auto shutdown = make_shutdown_watch();
  const AdminRouter router = shutdown_route("/quit", shutdown);
  asio::io_context io;
  // Like router_test_send, but with the peer as parameter, because this route decides by the
  // address the request comes from.
  const auto post_from = [&](const char* peer) {
    AdminRequest request;
    request.method = "POST";
    request.path = "/quit";
    request.peer.remote = testing::address(peer);
    return testing::run_coro(io, [&] { return router.handle(std::move(request)); });
  };
  // The method is judged before the handler, so a GET is refused with 405 and leaves the watch
  // alone.
  EXPECT_EQ(router_test_send(router, "GET", "/quit").status, 405u);
  // A peer outside the loopback range gets the same 404 body as an unknown path, and the watch
  // stays unset.
  const AdminResponse remote = post_from("192.0.2.10:4000");
  EXPECT_EQ(remote.status, 404u);
  EXPECT_EQ(remote.body, R"({"error":"not_found"})");
  EXPECT_FALSE(shutdown->get());
  EXPECT_EQ(post_from("[::1]:4000").status, 204u);
  EXPECT_TRUE(shutdown->get());
  EXPECT_EQ(post_from("127.0.0.5:4000").status, 204u) << "again while shutting down";
}

} // namespace
} // namespace kestrum
