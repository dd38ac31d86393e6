// The administration's changes of the stored linked servers over a scratch database:
// what is stored, what is answered, and when the link layer is asked to follow.

#include "admin/network/linked_server_change_routes.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/admin/network/network_route_client.hpp"
#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::call_network_route;

class LinkedServerChangeRoutesTest : public ::testing::Test {
protected:
  AdminRouter router(bool with_applier) {
    LinkedServerRouteState state;
    state.repository = std::shared_ptr<const LinkedServerRepository>(
        std::shared_ptr<const LinkedServerRepository>{}, &links_.repository);
    state.pool = &pool_;
    if (with_applier) {
      state.applier = [this]() -> asio::awaitable<bool> {
        ++applied_;
        co_return true;
      };
    }
    return linked_server_change_router(std::move(state));
  }
  AdminResponse send(const AdminRouter& r, const char* method, const std::string& body,
                     const char* path = "/api/v1/admin/linked-servers") {
    return call_network_route(io_, r, method, path, body);
  }
  std::string column(const std::string& expression, const std::string& host = "peerhost") {
    return links_.column(expression, host, 8888);
  }

  asio::io_context io_;
  BlockingPool pool_{2};
  testing::LinkedServerDatabase links_;
  int applied_ = 0;
};

TEST_F(LinkedServerChangeRoutesTest, CreateStoresNormalisedAndEchoesAsSent) {
  const AdminRouter r = router(true);
  const AdminResponse created = send(r, "POST",
      R"({"hostname":"  PeerHost ","port":8888,"enabled":true,"password":"secret-1"})");
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.body, R"({"hostname":"  PeerHost ","port":8888,"enabled":true,)"
                          R"("hasPassword":true,"restartRequired":false})");
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(column("auth_mode"), "resolve");
  EXPECT_EQ(column("compression_mode || ',' || auto_reconnect || ',' || reconnect_seconds || ',' || "
                   "redirect_target || ',' || network_build"),
            "auto,1,60,1,19");
  // Without a remote password the local one is both.
  EXPECT_EQ(links_.repository.password("peerhost", 8888)->view(), "secret-1");
  EXPECT_EQ(links_.repository.remote_password("peerhost", 8888)->view(), "secret-1");
  // The plaintext is nowhere in the row.
  EXPECT_EQ(column("CAST(instr(password_ciphertext, 'secret-1') AS TEXT)"), "0");

  const AdminResponse again = send(r, "POST",
      R"({"hostname":"peerhost","port":8888,"enabled":true,"password":"x"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"linked_server_exists"})");
  EXPECT_EQ(applied_, 1); // a refused write is not applied
}

TEST_F(LinkedServerChangeRoutesTest, RefusedRequestsAndValues) {
  const AdminRouter r = router(true);
  struct Case {
    std::string body;
    unsigned status;
    const char* code;
  } const cases[] = {
      {R"({"hostname":"p","port":0,"enabled":true,"password":"x"})", 400, "invalid_linked_server"},
      {R"({"hostname":"p","port":70000,"enabled":true,"password":"x"})", 400, "invalid_request"},
      {R"({"hostname":"p","port":-1,"enabled":true,"password":"x"})", 400, "invalid_request"},
      {R"({"hostname":"p","port":1,"enabled":true,"password":"x","alias":"a"})", 400, "invalid_request"},
      {R"({"hostname":"p","port":1,"enabled":true})", 400, "invalid_request"},
      {R"({"hostname":"p","port":1,"enabled":true,"password":""})", 400, "invalid_linked_server"},
      {R"({"hostname":"p","port":1,"enabled":true,"password":"x","reconnectSeconds":0})", 400,
       "invalid_linked_server"},
      // Beyond the signed 64-bit range the store keeps.
      {R"({"hostname":"p","port":1,"enabled":true,"password":"x","reconnectSeconds":9223372036854775808})",
       400, "invalid_linked_server"},
      {R"({"hostname":"p","port":1,"enabled":true,"password":"x","tlsFingerprint":")" +
           std::string(64, 'A') + "\"}",
       400, "invalid_linked_server"},
      {R"({"hostname":"p","port":1,"enabled":true,"password":"x","tlsFingerprint":")" +
           std::string(63, 'a') + "\"}",
       400, "invalid_linked_server"},
  };
  for (const Case& c : cases) {
    const AdminResponse response = send(r, "POST", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, std::string(R"({"error":")") + c.code + "\"}") << c.body;
  }
  EXPECT_EQ(call_network_route(io_, r, "POST", "/api/v1/admin/linked-servers",
                               R"({"hostname":"p","port":1,"enabled":true,"password":"x"})", {},
                               "text/plain")
                .body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(applied_, 0);

  const AdminResponse pinned = send(r, "POST",
      R"({"hostname":"pinned","port":8888,"enabled":false,"password":"x","tlsFingerprint":")" +
          std::string(64, 'a') + "\"}");
  EXPECT_EQ(pinned.status, 201u);
  EXPECT_EQ(links_.column("tls_fingerprint", "pinned"), std::string(64, 'a'));
  EXPECT_EQ(send(r, "POST", R"({"hostname":"empty-pin","port":8888,"enabled":false,"password":"x",)"
                            R"("tlsFingerprint":""})")
                .status,
            201u);
  EXPECT_EQ(links_.column("ifnull(tls_fingerprint, 'none')", "empty-pin"), "none");
}

TEST_F(LinkedServerChangeRoutesTest, AGuildPeerHostIsRefusedOnCreateOnly) {
  links_.db.exec("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext, auto_reconnect) "
                 "VALUES ('guildhost', 9100, 1, X'00', 1)");
  const AdminRouter r = router(false);
  const AdminResponse refused = send(r, "POST",
      R"({"hostname":"GuildHost","port":8888,"enabled":true,"password":"x"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"registered_as_guild"})");
}

TEST_F(LinkedServerChangeRoutesTest, UpdateResetsDefaultsAndKeepsSecrets) {
  const AdminRouter r = router(false);
  ASSERT_EQ(send(r, "POST", R"({"hostname":"peerhost","port":8888,"enabled":true,"password":"one",)"
                            R"("remotePassword":"two","authentication":"password",)"
                            R"("lanOverrideIp":"192.168.1.2","compressionMode":"max",)"
                            R"("autoReconnect":false,"reconnectSeconds":5,"redirectTarget":false,)"
                            R"("comment":"hello","tlsFingerprint":")" + std::string(64, 'b') + "\"}")
                .status,
            201u);
  const AdminResponse updated =
      send(r, "PUT", R"({"hostname":"PEERHOST","port":8888,"enabled":false})");
  EXPECT_EQ(updated.status, 200u);
  // No applier: the change waits for a restart.
  EXPECT_EQ(updated.body, R"({"hostname":"PEERHOST","port":8888,"enabled":false,)"
                          R"("hasPassword":true,"restartRequired":true})");
  EXPECT_EQ(column("enabled || ',' || compression_mode || ',' || auto_reconnect || ',' || "
                   "reconnect_seconds || ',' || comment || ',' || ifnull(lan_override_ip, 'none') || "
                   "',' || ifnull(tls_fingerprint, 'none') || ',' || auth_mode || ',' || redirect_target"),
            "0,auto,1,60,,none,none,password,0");
  EXPECT_EQ(links_.repository.password("peerhost", 8888)->view(), "one");
  EXPECT_EQ(links_.repository.remote_password("peerhost", 8888)->view(), "two");

  EXPECT_EQ(send(r, "PUT", R"({"hostname":"peerhost","port":8888,"enabled":true,"password":""})").body,
            R"({"error":"invalid_linked_server"})");
  const AdminResponse missing = send(r, "PUT", R"({"hostname":"other","port":8888,"enabled":true})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.starts_with(
      R"({"error":"linked_server_not_found","hostname":"other","port":8888,"detail":")"))
      << missing.body;
}

TEST_F(LinkedServerChangeRoutesTest, DeleteAnswersWithoutEnabledOrPassword) {
  const AdminRouter r = router(true);
  ASSERT_EQ(send(r, "POST", R"({"hostname":"peerhost","port":8888,"enabled":true,"password":"x"})").status,
            201u);
  const AdminResponse deleted = send(r, "DELETE", R"({"hostname":"PeerHost","port":8888})");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"hostname":"PeerHost","port":8888,"enabled":null,)"
                          R"("hasPassword":false,"restartRequired":false})");
  EXPECT_EQ(send(r, "DELETE", R"({"hostname":"peerhost","port":8888})").status, 404u);
  EXPECT_EQ(applied_, 2);
}

TEST_F(LinkedServerChangeRoutesTest, WithoutTheRepositoryOrThePoolEveryWriteIsUnavailable) {
  struct Write {
    const char* method;
    const char* body;
  } const writes[] = {
      {"POST", R"({"hostname":"peerhost","port":8888,"enabled":true,"password":"secret-1"})"},
      {"PUT", R"({"hostname":"peerhost","port":8888,"enabled":false})"},
      {"DELETE", R"({"hostname":"peerhost","port":8888})"},
  };
  for (const bool has_repository : {false, true}) {
    LinkedServerRouteState state;
    if (has_repository) {
      state.repository = std::shared_ptr<const LinkedServerRepository>(
          std::shared_ptr<const LinkedServerRepository>{}, &links_.repository);
    } else {
      state.pool = &pool_;
    }
    const AdminRouter bare = linked_server_change_router(std::move(state));
    for (const Write& w : writes) {
      const AdminResponse response = send(bare, w.method, w.body);
      EXPECT_EQ(response.status, 503u) << w.method << has_repository;
      EXPECT_EQ(response.body, R"({"error":"linked_servers_unavailable"})") << w.method;
    }
  }
  EXPECT_EQ(column("hostname"), "<none>");
}

TEST_F(LinkedServerChangeRoutesTest, ConnectOutcomes) {
  const char* path = "/api/v1/admin/linked-servers/connect";
  {
    // No connector: a bad body is still a bad body.
    const AdminRouter bare = router(false);
    EXPECT_EQ(send(bare, "POST", R"({"hostname":"p"})", path).body, R"({"error":"invalid_request"})");
    EXPECT_EQ(send(bare, "POST", R"({"hostname":"p","port":1})", path).status, 503u);
  }
  ConnectOutcome next = ConnectOutcome::Started;
  std::string asked;
  LinkedServerRouteState state;
  state.pool = &pool_;
  state.connector = [&](std::string host, std::uint16_t) -> asio::awaitable<ConnectOutcome> {
    asked = host;
    co_return next;
  };
  const AdminRouter r = linked_server_change_router(std::move(state));
  struct Case {
    ConnectOutcome outcome;
    unsigned status;
    std::string body;
  } const cases[] = {
      {ConnectOutcome::Started, 204, ""},
      {ConnectOutcome::AlreadyLinked, 409, R"({"error":"linked_server_already_linked"})"},
      {ConnectOutcome::NotConfigured, 404, R"({"error":"linked_server_not_found"})"},
      {ConnectOutcome::Unavailable, 503, R"({"error":"linked_servers_unavailable"})"},
  };
  for (const Case& c : cases) {
    next = c.outcome;
    const AdminResponse response = send(r, "POST", R"({"hostname":" Peer ","port":1})", path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(asked, " Peer "); // handed over as sent
}

} // namespace
} // namespace kestrum
