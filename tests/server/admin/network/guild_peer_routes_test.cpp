// The guild peer routes over a scratch database, without a guild and over a real guild
// service (whose connectors are never run): stored rows, keys, cluster rules, reloads.

#include "admin/network/guild_peer_routes.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "guild/guild_peer_store.hpp"
#include "guild/guild_service.hpp"
#include "server/admin/network/network_route_client.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::call_network_route;

constexpr const char* kGuildPeersRoute = "/api/v1/admin/guild-peers";
constexpr const char* kGuildConnectRoute = "/api/v1/admin/guild-peers/connect";
const std::string kGuildKey32 = std::string(32, 'a');

std::string guild_peer_body_text(const std::string& host, const std::string& extra = "") {
  return R"({"hostname":")" + host + R"(","port":9100,"enabled":false,"autoReconnect":true)" + extra + "}";
}

std::string guild_key_member(const std::string& key) {
  return R"(,"key":")" + key + "\"";
}

class GuildPeerRoutesTest : public ::testing::Test {
protected:
  AdminRouter router(bool with_guild) {
    return guild_peers_router(GuildPeerRouteState{db_.database(), &pool_, with_guild ? guild_ : nullptr});
  }
  AdminResponse send(const AdminRouter& r, const char* method, const std::string& body,
                     const char* path = kGuildPeersRoute) {
    return call_network_route(io_, r, method, path, body);
  }
  std::string stored(const std::string& expression, const std::string& host) {
    return testing::text(db_, "SELECT " + expression + " FROM guild_peers WHERE hostname = '" + host + "'");
  }

  asio::io_context io_;
  asio::io_context connectors_; // never run
  testing::AccountDatabase db_;
  BlockingPool pool_{2};
  std::shared_ptr<GuildService> guild_ = [this] {
    GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
    parts.database = db_.database();
    parts.pool = &pool_;
    parts.executor = connectors_.get_executor();
    return std::make_shared<GuildService>(std::move(parts));
  }();
};

TEST(GuildKeyHex, DigitsPairsAndLengths) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bytes;
  } const cases[] = {
      {std::string(32, 'f'), 16},
      {"  " + std::string(30, '0') + "Ab\t", 16},
      {std::string(31, 'a'), std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {std::string(30, 'a') + "g0", std::nullopt},
      {std::string(30, 'a') + " 0", std::nullopt},
      {std::string(2050, 'a'), 1025}, // parses; the store refuses it
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SecretBytes> key = parse_guild_key_hex(c.text);
    EXPECT_EQ(key ? std::optional(key->size()) : std::nullopt, c.bytes) << c.text;
  }
  EXPECT_EQ(parse_guild_key_hex(std::string(30, '0') + "Ab")->view().back(), '\xab');
}

TEST_F(GuildPeerRoutesTest, WithoutAGuildChangesAreStoredForTheNextStart) {
  const AdminRouter r = router(false);
  EXPECT_EQ(send(r, "GET", "").body, R"({"availability":{"ineligibleServers":[]},"rows":[],"running":false})");
  const AdminResponse created =
      send(r, "POST", guild_peer_body_text("South.example", guild_key_member(kGuildKey32) + R"(,"connectHost":"  10.0.0.2 ","comment":"hi")"));
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.body, R"({"restartRequired":true})");
  EXPECT_EQ(stored("connect_host || ',' || comment", "south.example"), "10.0.0.2,hi");
  EXPECT_EQ(send(r, "GET", "").body,
            R"({"availability":{"ineligibleServers":[]},"rows":[{"autoReconnect":true,"comment":"hi",)"
            R"("connectHost":"10.0.0.2","enabled":false,"hasKey":true,"hostname":"South.example",)"
            R"("port":9100,"remoteAbbreviation":"","status":null}],"running":false})");
  EXPECT_EQ(send(r, "POST", "{}", kGuildConnectRoute).status, 400u);
  EXPECT_EQ(send(r, "POST", R"({"hostname":"south.example"})", kGuildConnectRoute).body,
            R"({"error":"guild_peers_unavailable"})");
}

TEST_F(GuildPeerRoutesTest, WithoutAPoolEveryStoreRouteIsUnavailable) {
  const AdminRouter bare = guild_peers_router(GuildPeerRouteState{db_.database(), nullptr, nullptr});
  struct Case {
    const char* method;
    std::string body;
  } const cases[] = {
      {"GET", ""},
      {"POST", guild_peer_body_text("south.example", guild_key_member(kGuildKey32))},
      {"PUT", guild_peer_body_text("south.example", guild_key_member(kGuildKey32))},
      {"DELETE", R"({"hostname":"south.example"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse response = send(bare, c.method, c.body);
    EXPECT_EQ(response.status, 503u) << c.method;
    EXPECT_EQ(response.body, R"({"error":"guild_peers_unavailable"})") << c.method;
  }
  EXPECT_EQ(send(router(false), "GET", "").body,
            R"({"availability":{"ineligibleServers":[]},"rows":[],"running":false})");
}

TEST_F(GuildPeerRoutesTest, KeysOnCreateAndUpdate) {
  const AdminRouter r = router(false);
  for (const std::string& extra : {std::string(), std::string(R"(,"key":null)"), guild_key_member(""), guild_key_member("   "),
                                   guild_key_member(std::string(31, 'a')), guild_key_member(std::string(33, 'a'))}) {
    const AdminResponse refused = send(r, "POST", guild_peer_body_text("south.example", extra));
    EXPECT_EQ(refused.status, 400u) << extra;
    EXPECT_EQ(refused.body, R"({"error":"invalid_guild_peer"})") << extra;
  }
  EXPECT_EQ(send(r, "POST", guild_peer_body_text("south.example", guild_key_member(std::string(2050, 'a')))).body,
            R"({"error":"invalid_guild_peer"})");
  ASSERT_EQ(send(r, "POST", guild_peer_body_text("south.example", guild_key_member(" " + kGuildKey32 + " "))).status, 201u);
  const std::string sealed = stored("hex(key_ciphertext)", "south.example");
  for (const std::string& extra : {std::string(), std::string(R"(,"key":null)"), guild_key_member(""), guild_key_member(" ")}) {
    EXPECT_EQ(send(r, "PUT", guild_peer_body_text("SOUTH.example", extra)).status, 200u) << extra;
  }
  EXPECT_EQ(stored("hex(key_ciphertext)", "south.example"), sealed); // kept
  EXPECT_EQ(send(r, "PUT", guild_peer_body_text("south.example", guild_key_member("zz" + kGuildKey32))).body,
            R"({"error":"invalid_guild_peer"})");
  ASSERT_EQ(send(r, "PUT", guild_peer_body_text("south.example", guild_key_member(std::string(32, 'b')))).status, 200u);
  EXPECT_NE(stored("hex(key_ciphertext)", "south.example"), sealed);
  const auto loaded = load_guild_peers(db_.database());
  ASSERT_TRUE(loaded && loaded->size() == 1u);
  EXPECT_EQ((*loaded)[0].key.view(), std::string(16, '\xbb'));
}

TEST_F(GuildPeerRoutesTest, RequestAndStoreRefusals) {
  const AdminRouter r = router(false);
  struct Case {
    const char* method;
    std::string body;
    unsigned status;
    const char* code;
  } const cases[] = {
      {"POST", guild_peer_body_text("p.example", guild_key_member(kGuildKey32) + R"(,"remoteAbbreviation":"X")"), 400, "invalid_request"},
      {"POST", R"({"hostname":"p","port":9100,"autoReconnect":true,"key":")" + kGuildKey32 + "\"}", 400, "invalid_request"},
      {"POST", R"({"hostname":"p","port":70000,"enabled":true,"autoReconnect":true,"key":")" + kGuildKey32 + "\"}", 400,
       "invalid_request"},
      {"POST", R"({"hostname":"p","port":0,"enabled":true,"autoReconnect":true,"key":")" + kGuildKey32 + "\"}", 400,
       "invalid_guild_peer"},
      {"POST", guild_peer_body_text("p.example", guild_key_member(kGuildKey32) + R"(,"connectHost":"a b")"), 400, "invalid_guild_peer"},
      {"PUT", guild_peer_body_text("absent.example", guild_key_member(kGuildKey32)), 404, "guild_peer_not_found"},
      {"DELETE", R"({"hostname":"absent.example"})", 404, "guild_peer_not_found"},
      {"DELETE", R"({"hostname":"x","port":1})", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    const AdminResponse response = send(r, c.method, c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, std::string(R"({"error":")") + c.code + "\"}") << c.body;
  }
  ASSERT_EQ(send(r, "POST", guild_peer_body_text("p.example", guild_key_member(kGuildKey32) + R"(,"connectHost":"   ")")).status, 201u);
  EXPECT_EQ(stored("ifnull(connect_host, 'none')", "p.example"), "none");
  EXPECT_EQ(send(r, "POST", guild_peer_body_text("P.Example", guild_key_member(kGuildKey32))).body, R"({"error":"guild_peer_exists"})");
  db_.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, remote_password_ciphertext, "
           "compression_mode, auto_reconnect, reconnect_seconds, redirect_target, auth_mode) VALUES "
           "('linkhost', 8888, 1, X'00', X'00', 'auto', 1, 60, 1, 'password')");
  EXPECT_EQ(send(r, "POST", guild_peer_body_text("LinkHost", guild_key_member(kGuildKey32))).body, R"({"error":"registered_as_link"})");
  EXPECT_EQ(send(r, "DELETE", R"({"hostname":"P.EXAMPLE"})").body, R"({"restartRequired":true})");
}

TEST_F(GuildPeerRoutesTest, ARunningGuildTakesEachChangeAtOnce) {
  const AdminRouter r = router(true);
  EXPECT_EQ(send(r, "POST", guild_peer_body_text("south.example", guild_key_member(kGuildKey32))).body, R"({"restartRequired":false})");
  EXPECT_EQ(guild_->peer_table().entries.count("south.example"), 1u);
  const std::string listed = send(r, "GET", "").body;
  EXPECT_TRUE(listed.ends_with(R"("running":true})")) << listed;
  EXPECT_NE(listed.find(R"("status":{"capabilities":[],)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("state":"disabled")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(kGuildKey32), std::string::npos);

  // A disabled peer the guild holds may still be dialled now; letter case does not matter.
  EXPECT_EQ(send(r, "POST", R"({"hostname":"SOUTH.example"})", kGuildConnectRoute).status, 204u);
  EXPECT_TRUE(guild_->peer_table().entries.at("south.example").connect_now);
  EXPECT_EQ(send(r, "POST", R"({"hostname":"east.example"})", kGuildConnectRoute).status, 404u);

  EXPECT_EQ(send(r, "DELETE", R"({"hostname":"south.example"})").body, R"({"restartRequired":false})");
  EXPECT_TRUE(guild_->peer_table().entries.empty());
}

TEST_F(GuildPeerRoutesTest, ClusterRules) {
  const AdminRouter r = router(true);
  ASSERT_EQ(send(r, "POST", guild_peer_body_text("south.example", guild_key_member(kGuildKey32))).status, 201u);
  guild_->set_cluster_view({"hub.example"}, {});
  struct Case {
    std::string host;
    std::string body;
  } const cases[] = {
      {"North.Example", R"({"error":"guild_peer_same_cluster","peer":null})"}, // this server
      {"hub.example", R"({"error":"guild_peer_same_cluster","peer":null})"},   // linked to it
      {"far.example", R"({"restartRequired":false})"}, // south has no session yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(r, "POST", guild_peer_body_text(c.host, guild_key_member(kGuildKey32))).body, c.body) << c.host;
  }
  {
    auto& table = guild_->peer_table();
    const std::lock_guard lock(table.mutex);
    GuildPeerSession session;
    session.announced_cluster = {"South.example", "Deep.Example"};
    table.entries.at("south.example").session = std::move(session);
  }
  EXPECT_EQ(send(r, "POST", guild_peer_body_text("deep.example", guild_key_member(kGuildKey32))).body,
            R"({"error":"guild_peer_same_cluster","peer":"south.example"})");
  // The peer's own entry is skipped when it is the one changed.
  EXPECT_EQ(send(r, "PUT", guild_peer_body_text("south.example")).status, 200u);

  guild_->set_cluster_view({"hub.example"}, {"old.example"});
  EXPECT_NE(send(r, "GET", "").body.find(R"({"availability":{"ineligibleServers":["old.example"]})"),
            std::string::npos);
  for (const char* method : {"POST", "PUT"}) {
    EXPECT_EQ(send(r, method, guild_peer_body_text("far.example", guild_key_member(kGuildKey32))).body,
              R"({"error":"guild_cluster_unavailable"})");
  }
  EXPECT_EQ(send(r, "POST", R"({"hostname":"south.example"})", kGuildConnectRoute).body,
            R"({"error":"guild_cluster_unavailable"})");
  EXPECT_EQ(send(r, "DELETE", R"({"hostname":"far.example"})").status, 200u);
}

} // namespace
} // namespace kestrum
