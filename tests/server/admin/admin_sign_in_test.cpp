// The authentication middleware and the sign-in routes over a real main store: a
// probe route stands for every guarded administration route.

#include "admin/admin_sign_in_routes.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/admin_auth_middleware.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using SignInHeaders = std::vector<std::pair<std::string, std::string>>;

// Must name the same scheme, address and port as the endpoint that build() puts into the access
// policy; otherwise the Origin check refuses every plain request that sends it.
const std::string kSignInOrigin = "http://127.0.0.1:38080";

// Hashed on first use and then shared, so the tests that store this credential do not each repeat
// the hashing.
const std::string& sign_in_hash() {
  static const std::string hash = hash_password("s3cret").value();
  return hash;
}

// Pastes the values in without JSON escaping, so callers must not pass quotes or backslashes.
std::string sign_in_body(const std::string& username, const std::string& password) {
  return R"({"username":")" + username + R"(","password":")" + password + R"("})";
}

// The cookie value a Set-Cookie header carries.
std::string sign_in_cookie_token(const AdminResponse& response) {
  // A missing header becomes an empty string. find then yields npos, npos + 1 wraps to 0, and the
  // result is an empty token instead of an exception.
  const std::string cookie(response.header("set-cookie").value_or(""));
  // For "kestrum_admin_session=abc; Path=/" the equals sign is at 21, so the value starts at 22
  // and runs for 25 - 22 = 3 characters up to the semicolon.
  const std::size_t start = cookie.find('=') + 1;
  return cookie.substr(start, cookie.find(';') - start);
}

// Finds a string member by plain text search, not by parsing. A member that is absent or null
// gives an empty string, because the opening quote of the value is part of the search key. A value
// with an escaped quote would be cut short.
std::string sign_in_member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + key.size();
  return body.substr(start, body.find('"', start) - start);
}

// Runs the router in process, without sockets: send() makes up a request and its peer address, and
// the middleware and routes answer as they would for a real connection. Every test starts with no
// password and loopback exposure; with_administrator() switches to the protected state.
class AdminSignInTest : public ::testing::Test {
protected:
  // The database is opened here, inside the scratch directory, and must exist before build(),
  // which dereferences it.
  void SetUp() override {
    db_.emplace(Database::open(dir_.file("main.sqlite")).value());
    build(false, AdminExposure::Loopback);
  }

  // A fresh server state: access policy, sessions and limiter.
  void build(bool password_protected, AdminExposure exposure) {
    // Calling build() again replaces the policy, the sessions and the attempt counts but keeps the
    // database. A token obtained before such a call is unknown afterwards.
    access_ = std::make_shared<AdminAccessState>(AdminAccess{
        password_protected, exposure, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 38080)});
    state_ = make_admin_auth_state(
        AdminAuthInputs{{*db_, &pool_, access_, nullptr}, {}, {}, steady_admin_clock()});
    AdminRouter probes;
    // Answers with the actor's name, so a test can tell from the body whether the bypass or a
    // signed-in administrator got through.
    probes.route("GET", "/api/v1/probe", [](AdminRequest request) -> asio_awaitable {
      const auto admin = authenticated_admin_from_request(request);
      if (!admin) {
        co_return admin_missing_administrator();
      }
      co_return AdminResponse::text(200, std::string(admin->actor()));
    });
    probes.route("POST", "/api/v1/probe", [](AdminRequest request) -> asio_awaitable {
      // Reads request.admin without checking it and so relies on the middleware to have refused
      // the request or filled that member in beforehand.
      co_return AdminResponse::text(200, std::string(request.admin->actor()));
    });
    // An administrator reaching the public page turns into a 500, which makes a leak of identity
    // visible as a wrong status.
    probes.fallback([](AdminRequest request) -> asio_awaitable {
      co_return AdminResponse::text(request.admin ? 500 : 200, "page");
    });
    // Wraps the probes in the middleware and the sign-in routes, so requests must go through
    // router_ and not through the probes directly.
    router_ = std::make_shared<AdminRouter>(auth_router(std::move(probes), state_));
  }

  // Writes to the database only; the policy in access_ changes when build() is called. The
  // password is the one behind sign_in_hash(). The stored exposure is loopback whatever exposure
  // the test later passes to build(). A failed assertion here leaves this helper, not the calling
  // test.
  void store_credential(const std::string& username) {
    ASSERT_TRUE(store_admin_access_policy(*db_, true, AdminExposure::Loopback,
                                          StoredAdminCredential{username, sign_in_hash()},
                                          "test"));
  }

  // An administrator "Admin" with password "s3cret" and the given exposure.
  void with_administrator(AdminExposure exposure = AdminExposure::Loopback) {
    store_credential("Admin");
    build(true, exposure);
  }

  using asio_awaitable = boost::asio::awaitable<AdminResponse>;

  // Builds a request as if it came from the given peer on port 50000 and returns the finished
  // answer. The tls flag is merely recorded with the peer; nothing is encrypted.
  AdminResponse send(std::string method, std::string path, const std::string& peer,
                     const SignInHeaders& headers = {}, std::string body = "",
                     bool tls = false) {
    AdminRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.peer = AdminPeerAddress{ip::tcp::endpoint(ip::make_address(peer), 50000), tls};
    for (const auto& [name, value] : headers) {
      // insert keeps repeated header names as separate fields.
      request.headers.insert(name, value);
    }
    request.body = std::move(body);
    // The limit depends on the path, so it has to be asked of the router before the body is
    // measured.
    request.body_limit = router_->body_limit(request.path);
    // An oversized body is cut to the limit and flagged instead of being refused here. That leaves
    // the 413 answer to the code under test.
    if (request.body.size() > request.body_limit) {
      request.body.resize(request.body_limit);
      request.body_limit_exceeded = true;
    }
    // Drives the coroutine to its end before returning, which is why the lambda may refer to the
    // local request.
    return testing::run_coro(io_, [&] { return router_->handle(std::move(request)); });
  }

  // The Origin scheme follows the tls flag, since the Origin rule wants https on a TLS connection
  // and http on a plain one.
  AdminResponse sign_in(const std::string& username, const std::string& password,
                        const std::string& peer = "127.0.0.1", bool tls = false) {
    return send("POST", "/api/v1/auth/login", peer,
                {{"Content-Type", "application/json"},
                 {"Origin", tls ? "https://127.0.0.1:38080" : kSignInOrigin}},
                sign_in_body(username, password), tls);
  }

  struct SignedIn {
    std::string token;
    std::string csrf;
  };
  // Signs in as "admin" although "Admin" is stored, so each use also relies on names being
  // compared without regard to case. Call with_administrator() first. EXPECT is used because a
  // fatal assertion is not allowed in a function that returns a value.
  SignedIn signed_in() {
    const AdminResponse answer = sign_in("admin", "s3cret");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return {sign_in_cookie_token(answer), sign_in_member(answer.body, "csrfToken")};
  }

  // Adds only the session cookie. For a POST the caller has to supply the Origin and the
  // anti-forgery token in extra, which lets a test leave out either one.
  AdminResponse with_session(const std::string& method, const SignedIn& session,
                             SignInHeaders extra = {}) {
    extra.emplace_back("Cookie", "kestrum_admin_session=" + session.token);
    return send(method, "/api/v1/probe", "127.0.0.1", extra);
  }

  // Members are destroyed in reverse order: the router and the state go before the pool and the
  // database they use, and the scratch directory goes last, after the database in it is closed.
  testing::ScratchDir dir_;
  std::optional<Database> db_;
  boost::asio::io_context io_;
  BlockingPool pool_{4};
  std::shared_ptr<AdminAccessState> access_;
  std::shared_ptr<AdminAuthState> state_;
  std::shared_ptr<AdminRouter> router_;
};

TEST(AdminAuthRules, ExemptRequests) {
  struct Case {
    std::string method;
    std::string path;
    bool exempt;
  };
  // Outside the API, GET and HEAD are exempt while POST is not. The prefix is compared with letter
  // case, so "/API/v1/status" counts as a page. The auth routes are exempt only for their exact
  // method: HEAD on the session query is guarded, and sign-out is guarded because it needs a
  // session to end.
  const Case cases[] = {
      {"GET", "/", true},
      {"GET", "", true},
      {"HEAD", "/index.html", true},
      {"GET", "/assets/index.js", true},
      {"GET", "/api", true},
      {"GET", "/API/v1/status", true},
      {"GET", "/api/v1/status", false},
      {"POST", "/", false},
      {"GET", "/api/v1/auth/session", true},
      {"HEAD", "/api/v1/auth/session", false},
      {"POST", "/api/v1/auth/login", true},
      {"GET", "/api/v1/auth/login", false},
      {"POST", "/api/v1/auth/logout", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_exempt_admin_request(c.method, c.path), c.exempt) << c.method << " " << c.path;
  }
}

TEST(AdminAuthRules, HostRuleOfTheBypass) {
  struct Case {
    std::optional<std::string> host;
    bool local;
  };
  const Case cases[] = {
      {std::nullopt, true},          {"127.0.0.1:38080", true}, {"LOCALHOST", true},
      {"localhost:38080", true},     {"[::1]:38080", true},     {"[::1", true},
      {"10.1.2.3", true},            {"nap.example", false},    {"localhost.example", false},
      {"localhost:80x", false},      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_names_this_machine(c.host), c.local) << c.host.value_or("(none)");
  }
}

TEST(AdminAuthRules, OriginRule) {
  const ip::tcp::endpoint loopback(ip::make_address("127.0.0.1"), 38080);
  // A wildcard address names no host a browser could have used, so in these cases the Origin is
  // compared with the Host header instead.
  const ip::tcp::endpoint wildcard(ip::make_address("0.0.0.0"), 38080);
  // An http Origin without a port means port 80; this endpoint is the counterpart for which that
  // reading matches.
  const ip::tcp::endpoint port80(ip::make_address("127.0.0.1"), 80);
  const std::vector<std::string> tls_names{"nap.example.net"};
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    ip::tcp::endpoint bound;
    bool tls;
    bool passes;
  };
  // On a specific address the Origin must give that address and port literally, so "localhost"
  // fails although it leads to the same listener. On a wildcard address the Host must agree
  // including the port, ignoring letter case. Over TLS the scheme must be https; a certificate
  // name then passes with any port, as :9 shows, and the bound address passes too.
  const Case cases[] = {
      {"the listener itself", "http://127.0.0.1:38080", {}, loopback, false, true},
      {"no origin", {}, {}, loopback, false, false},
      {"a host name for a specific address", "http://localhost:38080", {}, loopback, false, false},
      {"port 80 assumed", "http://127.0.0.1", {}, loopback, false, false},
      {"port 80 assumed, bound to 80", "http://127.0.0.1", {}, port80, false, true},
      {"https on a plain connection", "https://127.0.0.1:38080", {}, loopback, false, false},
      {"another port", "http://127.0.0.1:38081", {}, loopback, false, false},
      {"null origin", "null", {}, loopback, false, false},
      {"wildcard, Host in other case", "http://Nap.Example:38080", "nap.example:38080", wildcard,
       false, true},
      {"wildcard, Host without the port", "http://nap.example:38080", "nap.example", wildcard,
       false, false},
      {"wildcard, no Host", "http://nap.example:38080", {}, wildcard, false, false},
      {"TLS host name in other case, any port", "https://NAP.example.net:9", {}, loopback, true,
       true},
      {"http over TLS", "http://nap.example.net", {}, loopback, true, false},
      {"TLS, the bound address", "https://127.0.0.1:38080", {}, loopback, true, true},
  };
  for (const Case& c : cases) {
    http::fields headers;
    // The header is left out, not set to an empty string, because absence is a case of its own.
    if (c.origin) {
      headers.set(http::field::origin, *c.origin);
    }
    if (c.host) {
      headers.set(http::field::host, *c.host);
    }
    // The presence of the list also tells the rule that the connection uses TLS; nullopt stands
    // for a plain one.
    const std::optional<std::vector<std::string>> names =
        c.tls ? std::optional(tls_names) : std::nullopt;
    EXPECT_EQ(origin_matches_listener(headers, c.bound, names), c.passes) << c.name;
  }

  http::fields upgrade;
  // The value is matched without regard to case. CONNECT counts even without the header, since
  // WebSockets over HTTP/2 are opened with that method and send no Upgrade.
  upgrade.set(http::field::upgrade, "WebSocket");
  EXPECT_TRUE(is_websocket_upgrade("GET", upgrade));
  EXPECT_TRUE(is_websocket_upgrade("CONNECT", {}));
  EXPECT_FALSE(is_websocket_upgrade("GET", {}));
}

TEST_F(AdminSignInTest, BypassIsForLoopbackPeersWithALocalHostOnly) {
  struct Case {
    std::string name;
    AdminExposure exposure;
    std::string peer;
    std::optional<std::string> host;
    unsigned status;
  };
  const Case cases[] = {
      {"loopback peer, IP host", AdminExposure::Loopback, "127.0.0.5", "127.0.0.1:38080", 200},
      {"loopback peer, LOCALHOST", AdminExposure::Loopback, "127.0.0.1", "LOCALHOST", 200},
      {"IPv6 loopback, no Host", AdminExposure::Loopback, "::1", std::nullopt, 200},
      // An HTTP/1.0 request may leave Host out: the peer alone decides then.
      {"LAN peer, no Host", AdminExposure::Lan, "192.168.1.20", std::nullopt, 401},
      {"DNS name as Host", AdminExposure::Loopback, "127.0.0.1", "nap.example", 401},
      {"mapped loopback", AdminExposure::Loopback, "::ffff:127.0.0.1", "127.0.0.1", 401},
      {"LAN peer under lan", AdminExposure::Lan, "192.168.1.20", "192.168.1.2", 401},
      {"loopback peer under external", AdminExposure::External, "127.0.0.1", "127.0.0.1", 200},
  };
  for (const Case& c : cases) {
    // No password is set in any case, so whether a request gets in depends on the bypass alone.
    build(false, c.exposure);
    SignInHeaders headers;
    if (c.host) {
      headers.emplace_back("Host", *c.host);
    }
    const AdminResponse answer = send("GET", "/api/v1/probe", c.peer, headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 200) {
      // The actor name proves that the bypass, not a session, let the request in.
      EXPECT_EQ(answer.body, "loopback-admin") << c.name;
    } else {
      EXPECT_EQ(answer.body, R"({"error":"admin_authentication_required"})") << c.name;
    }
  }
  // The page is public, and its handler sees no administrator.
  EXPECT_EQ(send("GET", "/admin/users", "192.168.1.20").status, 200u);
}

// The two refusals share their code; the detail says which header to mend.
const std::string kOriginRefused =
    R"({"detail":"the Origin header is missing or does not name this listener",)"
    R"("error":"admin_request_forbidden"})";
const std::string kTokenRefused =
    R"({"detail":"the x-kestrum-csrf header is missing or is not this session's token",)"
    R"("error":"admin_request_forbidden"})";

TEST_F(AdminSignInTest, StateChangingRequestsNeedTheOriginAndASessionsToken) {
  // The bypass needs the Origin but no anti-forgery token.
  EXPECT_EQ(send("POST", "/api/v1/probe", "127.0.0.1").body, kOriginRefused);
  EXPECT_EQ(send("POST", "/api/v1/probe", "127.0.0.1", {{"Origin", kSignInOrigin}}).status, 200u);
  // Opening a WebSocket is a GET, yet it falls under the Origin rule like a state-changing
  // request. The odd letter case shows that the header value is matched loosely here too.
  EXPECT_EQ(send("GET", "/api/v1/probe", "127.0.0.1", {{"Upgrade", "webSocket"}}).body,
            kOriginRefused);

  // From here on a password is required, so loopback requests no longer pass by themselves and
  // have to carry the session.
  with_administrator();
  const SignedIn session = signed_in();
  ASSERT_EQ(session.csrf.size(), 64u);
  // The token is handed out in lower case; sending it in upper case checks that its value counts
  // and not its spelling.
  std::string upper = session.csrf;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string changed = session.csrf;
  // Swaps in a digit that is certain to differ and is still valid hex, so the refusal must come
  // from comparing the tokens and not from failing to decode one.
  changed[10] = changed[10] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    SignInHeaders headers;
    unsigned status;
    std::string body;
  };
  // The last case fixes the order of the checks: with both headers missing, the answer is the one
  // about the Origin, so that is tested before the token.
  const Case cases[] = {
      {"token in upper case", {{"Origin", kSignInOrigin}, {"x-kestrum-csrf", upper}}, 200, "Admin"},
      {"one digit changed", {{"Origin", kSignInOrigin}, {"x-kestrum-csrf", changed}}, 403,
       kTokenRefused},
      {"no token", {{"Origin", kSignInOrigin}}, 403, kTokenRefused},
      {"no origin", {{"x-kestrum-csrf", session.csrf}}, 403, kOriginRefused},
      {"neither", {}, 403, kOriginRefused},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = with_session("POST", session, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // A plain GET needs neither header, only the session cookie.
  EXPECT_EQ(with_session("GET", session).body, "Admin");
}

TEST_F(AdminSignInTest, SessionsAreRefusedOrHeldWhileTheCredentialIsInDoubt) {
  with_administrator();
  const SignedIn session = signed_in();
  ASSERT_EQ(with_session("GET", session).status, 200u);

  // Every re-check permit in use: answered at once instead of queueing.
  std::vector<SemaphorePermit> busy;
  // Takes all four permits. If there were fewer, value() would throw; if there were more, the next
  // request would get through and the expectation would fail.
  for (int i = 0; i < 4; ++i) {
    busy.push_back(state_->middleware_permits.try_acquire().value());
  }
  EXPECT_EQ(with_session("GET", session).body, R"({"error":"admin_authentication_unavailable"})");
  // Destroying the permits gives them back. Without this the requests below would still be
  // answered as unavailable.
  busy.clear();

  {
    // A credential write under way: the answer waits for a later request.
    auto writing = begin_auth_revision(db_->auth_revision_clock());
    ASSERT_TRUE(writing);
    // 503 and not 401: the session is neither confirmed nor ended while the write runs. The same
    // cookie works again once the block closes and the guard is gone.
    EXPECT_EQ(with_session("GET", session).status, 503u);
  }
  EXPECT_EQ(with_session("GET", session).status, 200u);

  // A new password ends the session for good.
  ASSERT_TRUE(store_admin_access_policy(
      *db_, true, AdminExposure::Loopback,
      StoredAdminCredential{"Admin", hash_password("other").value()}, "test"));
  // The user name is unchanged, so the different password hash alone is enough to invalidate the
  // session.
  EXPECT_EQ(with_session("GET", session).status, 401u);
  const auto digest = token_digest(decode_token_hex(session.token).value());
  // The entry is gone from the store as well, so the session cannot come back if the old password
  // is set again.
  EXPECT_FALSE(state_->sessions->lookup(digest));
}

TEST_F(AdminSignInTest, EventStreamsKeepTheirLease) {
  auto lease = std::make_shared<const AuthLease>(*db_, state_->middleware_permits, &pool_,
                                                 std::nullopt, nullptr, std::nullopt, nullptr,
                                                 2s,
                                                 std::chrono::steady_clock::now());
  // Builds a response of the given content type with a stream attached. The stream function is
  // never run here; the test is only about what the response holds on to.
  const auto stream_of = [](std::string type) {
    AdminResponse response;
    response.headers.emplace_back("Content-Type", std::move(type));
    response.stream = [](AdminChunkSink&) -> boost::asio::awaitable<void> { co_return; };
    return response;
  };
  // A parameter after the media type does not stop it from being recognised as an event stream.
  // The result must stay in scope, because the count of 2 is this local pointer plus the one
  // inside it.
  const AdminResponse guarded =
      guard_event_stream_response(stream_of("text/event-stream; charset=utf-8"), lease);
  EXPECT_EQ(lease.use_count(), 2) << "the stream holds the lease";
  // The media type is matched with letter case, so this response is passed on without the lease.
  // The count stays at 2 only because the guarded response above is still alive.
  const AdminResponse plain = guard_event_stream_response(stream_of("TEXT/EVENT-STREAM"), lease);
  EXPECT_EQ(lease.use_count(), 2);
}

TEST_F(AdminSignInTest, SignInFlow) {
  // Without a usable administrator nobody signs in; loopback is let in by the bypass.
  EXPECT_EQ(sign_in("Admin", "s3cret").body, R"({"error":"admin_request_forbidden"})");
  EXPECT_EQ(send("GET", "/api/v1/auth/session", "127.0.0.1").body,
            R"({"authenticated":true,"bypass":true,"username":null,"level":4,"csrfToken":null,)"
            R"("passwordRequired":false,"sessionTtlSeconds":null})");

  with_administrator();
  // The name is accepted in another letter case, but the answer carries the stored spelling
  // "Admin".
  const AdminResponse answer = sign_in("ADMIN", "s3cret");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const std::string token = sign_in_cookie_token(answer);
  const std::string csrf = sign_in_member(answer.body, "csrfToken");
  EXPECT_EQ(answer.body, R"({"authenticated":true,"bypass":false,"username":"Admin","level":4,)"
                         R"("csrfToken":")" + csrf + R"(","passwordRequired":true,)"
                         R"("sessionTtlSeconds":1800})");
  EXPECT_EQ(answer.header("set-cookie"),
            "kestrum_admin_session=" + token +
                "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");

  const SignInHeaders cookie{{"Cookie", "kestrum_admin_session=" + token}};
  const AdminResponse session = send("GET", "/api/v1/auth/session", "127.0.0.1", cookie);
  // Querying the session draws no new anti-forgery token: the body equals that of the sign-in. The
  // cookie is sent again with the full Max-Age, so the browser's copy is renewed along with the
  // server's expiry.
  EXPECT_EQ(session.body, answer.body);
  EXPECT_EQ(session.header("set-cookie"), answer.header("set-cookie"));
  // Without the cookie the query reports that a password is required instead of falling back to
  // the bypass, although the peer is loopback.
  EXPECT_EQ(send("GET", "/api/v1/auth/session", "127.0.0.1").body,
            R"({"authenticated":false,"bypass":false,"username":null,"level":null,)"
            R"("csrfToken":null,"passwordRequired":true,"sessionTtlSeconds":null})");

  // Works on a copy, since the bare cookie is needed again below. Signing out changes state and
  // therefore needs the Origin and the token.
  SignInHeaders sign_out = cookie;
  sign_out.emplace_back("Origin", kSignInOrigin);
  sign_out.emplace_back("x-kestrum-csrf", csrf);
  const AdminResponse out = send("POST", "/api/v1/auth/logout", "127.0.0.1", sign_out);
  EXPECT_EQ(out.status, 204u);
  EXPECT_EQ(out.header("set-cookie"), std::string(kClearingSessionCookie));
  // The old cookie is sent on purpose, as a client that ignores the clearing header would do: the
  // 401 shows that the session has ended on the server.
  EXPECT_EQ(send("GET", "/api/v1/probe", "127.0.0.1", cookie).status, 401u);
  // Signing out twice is not silently accepted; sign-out is a guarded route and there is no
  // session left to pass the guard.
  EXPECT_EQ(send("POST", "/api/v1/auth/logout", "127.0.0.1", sign_out).status, 401u);

  // Over TLS the cookie is Secure; the clearing cookie never is.
  const AdminResponse secure = sign_in("Admin", "s3cret", "127.0.0.1", true);
  ASSERT_EQ(secure.status, 200u) << secure.body;
  EXPECT_TRUE(secure.header("set-cookie")->ends_with("; Max-Age=1800; Secure"));
}

TEST_F(AdminSignInTest, AttemptsAreCountedAfterTheRequestChecks) {
  with_administrator();
  const SignInHeaders json{{"Content-Type", "application/json"}, {"Origin", kSignInOrigin}};
  // Refused before counting: a third member, an oversized body, no Origin.
  EXPECT_EQ(send("POST", "/api/v1/auth/login", "127.0.0.1", json,
                 R"({"username":"Admin","password":"s3cret","extra":"x"})")
                .status,
            422u);
  EXPECT_EQ(send("POST", "/api/v1/auth/login", "127.0.0.1", json, std::string(4097, ' ')).status,
            413u);
  // The credentials are correct, so only the missing Origin can be the cause of the refusal.
  EXPECT_EQ(send("POST", "/api/v1/auth/login", "127.0.0.1", {{"Content-Type", "application/json"}},
                 sign_in_body("Admin", "s3cret"))
                .body,
            kOriginRefused);
  // A LAN peer under loopback exposure: the sign-in is forbidden, the session query
  // simply not authenticated.
  EXPECT_EQ(sign_in("Admin", "s3cret", "192.168.1.20").status, 403u);
  // The session query is exempt from the middleware, so this 401 comes from the route itself.
  EXPECT_EQ(send("GET", "/api/v1/auth/session", "192.168.1.20").status, 401u);

  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(sign_in("Admin", "wrong").body, R"({"error":"admin_authentication_required"})")
        << attempt;
  }
  // Uses the right password deliberately: with a wrong one, a 401 would say nothing about the
  // limit.
  EXPECT_EQ(sign_in("Admin", "s3cret").status, 401u)
      << "the fourth attempt is refused without looking at the password";
}

TEST_F(AdminSignInTest, AFullSessionTableRefusesAndClearsTheCount) {
  with_administrator();
  // Two failures leave one attempt in the window, which the correct password below uses.
  ASSERT_EQ(sign_in("Admin", "wrong").status, 401u);
  ASSERT_EQ(sign_in("Admin", "wrong").status, 401u);
  std::string last;
  // Fills the table through the store, so no sign-in attempts are counted. The loop ends when
  // create refuses. The fingerprint can be empty because these sessions only occupy places and are
  // never used for a request.
  while (auto created = state_->sessions->create("Admin", CredentialFingerprint{})) {
    last = created->token;
  }
  // The password is right but there is no place for a session. The answer is "unavailable" and not
  // "authentication required", so the user is not told that the password was wrong.
  EXPECT_EQ(sign_in("Admin", "s3cret").body,
            R"({"error":"admin_authentication_unavailable"})");
  // The correct password cleared the two failures, so three more tries remain.
  ASSERT_EQ(sign_in("Admin", "wrong").status, 401u);
  ASSERT_EQ(sign_in("Admin", "wrong").status, 401u);
  // Frees exactly one place; without it the next sign-in would be turned away for lack of room
  // again.
  state_->sessions->remove(token_digest(decode_token_hex(last).value()));
  // This is the third attempt since the count was cleared. Had the two early failures still
  // counted, it would be the sixth and would be refused despite the right password.
  EXPECT_EQ(sign_in("Admin", "s3cret").status, 200u);
}

TEST(AdminSignInLimiter, ThreeAttemptsPerWindowAndAFullTable) {
  // Shared with both limiters below, so moving it moves time for each of them.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  LoginAttemptLimiter limiter([now] { return *now; });
  const ip::address peer = ip::make_address("192.168.1.20");
  EXPECT_TRUE(limiter.record_attempt(peer));
  *now += 100s;
  EXPECT_TRUE(limiter.record_attempt(peer));
  // Attempts now stand at 0, 100 and 100 s, which uses up the three allowed.
  EXPECT_TRUE(limiter.record_attempt(peer));
  *now += 299s;
  // At 399 s the first attempt is more than 300 s old, yet the address is still refused: the
  // window runs from the last counted attempt, and attempts do not expire one by one.
  EXPECT_FALSE(limiter.record_attempt(peer)) << "refusals do not move the window";
  *now += 1s;
  // The time is now 400 s. Had the refusal at 399 s restarted the window, this would fail until
  // 699 s.
  EXPECT_TRUE(limiter.record_attempt(peer)) << "300 s after the third";

  LoginAttemptLimiter full([now] { return *now; });
  for (unsigned i = 0; i < LoginAttemptLimiter::kCapacity; ++i) {
    ASSERT_TRUE(full.record_attempt(ip::make_address_v4(0x0A000000 + i)));
  }
  // A new address is refused on its very first attempt, because there is no room left to count it.
  EXPECT_FALSE(full.record_attempt(ip::make_address("192.168.9.9")));
  EXPECT_TRUE(full.record_attempt(ip::make_address_v4(0x0A000000)))
      << "known addresses keep their attempts";
  // Loopback was not among the addresses used to fill the table, so these three attempts are
  // accepted beyond its capacity, which keeps a local administrator from being shut out by others.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(full.record_attempt(ip::make_address("127.0.0.1"))) << attempt;
  }
  EXPECT_FALSE(full.record_attempt(ip::make_address("127.0.0.1")))
      << "loopback is never refused for a full table, yet its attempts count";
}

} // namespace
} // namespace kestrum
