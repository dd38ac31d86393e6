// What a client sees of four commands against the real `serve` on loopback: a NickServ
// registration whose typed password is on the deny list stores nothing and says why, a
// typed IPv6 ban covers the address's /64, the global user list quotes its texts, and a
// whois marks a client that came in over TLS.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/open_nap_tls_frames.hpp"
#include "e2e/serve_support.hpp"
#include "server/support/tls_test_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// The login password of the users who register themselves, and a typed password that the
// deny list refuses.
constexpr const char* kLoginPassword = "dora-login-77";
constexpr const char* kDeniedPassword = "letmein123";

class ClientVisibleParityTwoEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("client-visible-parity-two", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"allowRegister", "json('true')"}}) +
             "INSERT INTO password_deny_entries (sort_order, password_text) VALUES (0, '" +
             kDeniedPassword + "');" +
             registered_account_sql("5A000000000000000000000000000021", "Boss", 3);
    });
  }

  // A logged-in client whose greeting has been read.
  std::unique_ptr<Client> greeted(const std::string& nick, const std::string& password,
                                  const std::string& client = "e2e client 1.0") {
    auto connection = std::make_unique<Client>(port_);
    connection->send(frame_bytes(2, nick + " " + password + " 0 \"" + client + "\" 3"));
    const std::vector<Frame> first = connection->frames(1, 20s);
    EXPECT_TRUE(!first.empty() && first[0].type == 3) << nick << " " << server_->err_so_far();
    (void)connection->until_quiet();
    return connection;
  }

  // The NickServ notices that answer `request` (each payload without "NickServ ").
  static std::vector<std::string> nickserv(Client& client, const std::string& request) {
    client.send(frame_bytes(205, "NickServ " + request));
    std::vector<std::string> texts;
    for (const Frame& frame : client.drain()) {
      if (frame.type == 205 && frame.payload.starts_with("NickServ ")) {
        texts.push_back(frame.payload.substr(9));
      }
    }
    return texts;
  }
};

// A registration the deny list refuses is answered with the deny-list text and stores no
// account: the login password does not become the account's password behind the user's
// back. An accepted typed password is the one stored.
TEST_F(ClientVisibleParityTwoEndToEnd, ARegistrationWithADeniedPasswordStoresNothing) {
  {
    auto dora = greeted("dora", kLoginPassword);
    EXPECT_EQ(nickserv(*dora, std::string("register ") + kDeniedPassword),
              (std::vector<std::string>{"Please type \"register <pass>\" once more to confirm."}));
    EXPECT_EQ(nickserv(*dora, std::string("register ") + kDeniedPassword),
              (std::vector<std::string>{"Password confirmed.",
                                        "That password cannot be used to log in to this server."}));
    // A password the change refuses by another rule (the nick itself) registers nothing
    // either.
    (void)nickserv(*dora, "register DORA");
    EXPECT_EQ(nickserv(*dora, "register DORA"), (std::vector<std::string>{"Password confirmed."}));
  }
  // Nothing was registered: neither password is known to the server as dora's.
  auto boss = greeted("Boss", "e2e-secret");
  ASSERT_TRUE(wait_until_offline(*boss, "dora"));
  EXPECT_EQ(password_check(port_, std::string("dora ") + kLoginPassword), 0);
  EXPECT_EQ(password_check(port_, std::string("dora ") + kDeniedPassword), 0);

  // The same request with an acceptable password registers dora with that password.
  {
    auto dora = greeted("dora", kLoginPassword);
    (void)nickserv(*dora, "register fresh-dora-pass");
    const std::vector<std::string> confirmed = nickserv(*dora, "register fresh-dora-pass");
    ASSERT_FALSE(confirmed.empty());
    EXPECT_EQ(confirmed[0], "Password confirmed.");
  }
  ASSERT_TRUE(wait_until_offline(*boss, "dora"));
  EXPECT_TRUE(eventually([&] { return password_check(port_, "dora fresh-dora-pass") == 12; }));
  EXPECT_EQ(password_check(port_, std::string("dora ") + kLoginPassword), 0);
}

// A typed IPv6 address is banned as its /64, so the user's next address in that network
// is still banned; a typed prefix, an IPv4 address and a name are stored as typed.
TEST_F(ClientVisibleParityTwoEndToEnd, ATypedIpv6BanCoversItsNetwork) {
  auto boss = greeted("Boss", "e2e-secret");
  for (const char* target : {"2001:db8:7:8:9::1", "2001:db8:aa::/48", "192.0.2.55", "lamer"}) {
    boss->send(frame_bytes(612, std::string(target) + " flooding"));
  }
  boss->send(frame_bytes(615, ""));
  const std::vector<Frame> listed = frames_until(*boss, 615);
  std::vector<std::string> masks;
  for (const std::string& entry : payloads_of(listed, 616)) {
    masks.push_back(entry.substr(0, entry.find(" \"")));
  }
  EXPECT_EQ(masks, (std::vector<std::string>{"* 2001:db8:7:8::/64", "* 2001:db8:aa::/48",
                                             "* 192.0.2.55", "lamer *"}))
      << ::testing::PrintToString(listed);
}

// Each optional text of a global user list line is one field: a client text with spaces
// comes in quotes, so a reader can tell where it ends and where the server name begins.
TEST_F(ClientVisibleParityTwoEndToEnd, GlobalUserListLinesQuoteTheirTexts) {
  auto alice = greeted("alice", "x", "WinMX v3.54 beta");
  auto boss = greeted("Boss", "e2e-secret");
  boss->send(frame_bytes(831, "* -u -showshared -showclient -showserver"));
  const std::vector<Frame> listed = frames_until(*boss, 831);
  EXPECT_EQ(payloads_of(listed, 832),
            (std::vector<std::string>{"alice 16777343 0 \"WinMX v3.54 beta\" e2e.example"}));
}

// The whois of a client that came in over TLS marks its client text as encrypted; a plain
// client's text stays as the client gave it.
TEST_F(ClientVisibleParityTwoEndToEnd, WhoisMarksAClientThatCameInOverTls) {
  testing::TlsTestClient secure(port_);
  ASSERT_TRUE(upgrade_to_tls(secure, "1 9210")) << server_->err_so_far();
  ASSERT_TRUE(secure.send(frame_bytes(2, "secure x 0 \"e2e client 1.0\" 3")));
  const std::vector<Frame> first = read_tls_frames(secure, 1, 20s);
  ASSERT_EQ(first.size(), 1U) << server_->err_so_far();
  EXPECT_EQ(first[0].type, 3);

  auto plain = greeted("plain", "x");
  auto boss = greeted("Boss", "e2e-secret");
  const std::optional<std::string> secure_whois = whois(*boss, "secure");
  ASSERT_TRUE(secure_whois);
  EXPECT_NE(secure_whois->find(" \"e2e client 1.0 [encrypted]\" "), std::string::npos)
      << *secure_whois;
  const std::optional<std::string> plain_whois = whois(*boss, "plain");
  ASSERT_TRUE(plain_whois);
  EXPECT_NE(plain_whois->find(" \"e2e client 1.0\" "), std::string::npos) << *plain_whois;
  EXPECT_EQ(plain_whois->find("[encrypted]"), std::string::npos) << *plain_whois;
}

} // namespace
} // namespace kestrum::e2e
