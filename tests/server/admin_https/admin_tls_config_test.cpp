/*
 * Checks the choice of a certificate by server name at two levels. The resolver is called directly
 * with made-up expiry times and a given clock value. The context built from the same kind of
 * entries is then driven through TLS handshakes in memory, with freshly made certificates, where
 * the DNS name in the certificate the client receives tells which entry was chosen. Those
 * handshakes depend on the real clock, so their expiry times are set relative to it.
 */
#include "admin_https/admin_tls_config.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/unix_time.hpp"
#include "server/admin_https/admin_test_certificates.hpp"

namespace kestrum {
namespace {

// The certificate part stays empty, as the resolver cases look only at host names and expiry
// times.
AdminSniEntry sni_test_entry(std::string host, std::int64_t not_after) {
  return AdminSniEntry{std::move(host), {}, not_after};
}

TEST(AdminSniResolver, ChoosesByServerName) {
  // a.example comes first, which makes it the expected answer when the first unexpired entry is
  // wanted.
  const std::vector<AdminSniEntry> entries = {sni_test_entry("a.example", 200), sni_test_entry("b.example", 200),
                                              sni_test_entry("old.example", 100)};
  struct Case {
    const char* name;
    std::string primary;
    std::optional<std::string> server_name;
    std::int64_t now;
    const char* chosen; // nullptr: none
  };
  // At time 150 only old.example, ending at 100, has expired. At 200 the other two have as well,
  // because an entry no longer counts once now equals its end, so nothing is chosen. The server
  // name is matched without regard to letter case but the primary is not: "B.example" finds no
  // entry and the choice falls to a.example.
  const std::vector<Case> cases = {
      {"exact name", "b.example", "a.example", 150, "a.example"},
      {"other letter case", "b.example", "A.Example", 150, "a.example"},
      {"no server name: the primary", "b.example", std::nullopt, 150, "b.example"},
      {"unknown name: the primary", "b.example", "x.example", 150, "b.example"},
      {"expired name: the primary", "b.example", "old.example", 150, "b.example"},
      {"the primary compared exactly", "B.example", std::nullopt, 150, "a.example"},
      {"expired primary: the first unexpired", "old.example", std::nullopt, 150, "a.example"},
      {"at the end of validity", "b.example", "a.example", 200, nullptr},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> name =
        c.server_name ? std::optional<std::string_view>(*c.server_name) : std::nullopt;
    const AdminSniEntry* chosen = resolve_admin_sni_entry(entries, c.primary, name, c.now);
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.name;
    } else {
      ASSERT_NE(chosen, nullptr) << c.name;
      EXPECT_EQ(chosen->host, c.chosen) << c.name;
    }
  }
}

// The other fields are filled in only when `done` is true.
struct SniHandshake {
  bool done = false;
  std::string served_host; // the first DNS name of the certificate the client got
  std::string alpn;
  int version = 0;
};

// One TLS handshake between a client and `server` over a memory pair.
SniHandshake sni_test_handshake(boost::asio::ssl::context& server, std::optional<std::string> server_name,
                        bool offer_alpn = true) {
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  // The certificates are self-issued, so a verifying client would reject them before the choice
  // could be observed.
  SSL_CTX_set_verify(client_context, SSL_VERIFY_NONE, nullptr);
  SSL* client = SSL_new(client_context);
  SSL* served = SSL_new(server.native_handle());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL object takes ownership of its half of the pair, used for both reading and writing, so
  // SSL_free releases it and the BIOs are not freed separately.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(served, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(served);
  // Without a name the client sends no server name extension at all, which is the case that falls
  // back to the primary.
  if (server_name) {
    SSL_set_tlsext_host_name(client, server_name->c_str());
  }
  if (offer_alpn) {
    // ALPN wants each name preceded by its length: 2 for "h2", 8 for "http/1.1", 12 bytes in all
    // with no terminating NUL. h2 is listed first, so an answer of http/1.1 is the server's own
    // choice.
    static constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(client, kProtocols, sizeof kProtocols);
  }
  SniHandshake result;
  // Both ends run on one thread, so neither can wait for the other: each call goes as far as the
  // buffered bytes allow and then hands over. The cap keeps a stalled handshake from looping
  // forever.
  for (int round = 0; round < 50; ++round) {
    const int client_done = SSL_do_handshake(client);
    const int server_done = SSL_do_handshake(served);
    if (client_done == 1 && server_done == 1) {
      result.done = true;
      break;
    }
    const int client_error = SSL_get_error(client, client_done);
    const int server_error = SSL_get_error(served, server_done);
    // Wanting to read or write only means that the peer has to move next. Any other error on an
    // unfinished side is final, and `done` stays false.
    if ((client_done != 1 && client_error != SSL_ERROR_WANT_READ && client_error != SSL_ERROR_WANT_WRITE) ||
        (server_done != 1 && server_error != SSL_ERROR_WANT_READ && server_error != SSL_ERROR_WANT_WRITE)) {
      break;
    }
  }
  if (result.done) {
    // This call returns a reference of its own, which X509_free gives back below.
    X509* peer = SSL_get1_peer_certificate(client);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr && sk_GENERAL_NAME_num(names) > 0) {
      const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
      // Read as a DNS name without checking its type, which holds because the test certificates
      // carry only DNS names.
      const ASN1_IA5STRING* dns = first->d.dNSName;
      result.served_host.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
    X509_free(peer);
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client, &selected, &length);
    result.alpn.assign(reinterpret_cast<const char*>(selected), length);
    result.version = SSL_version(client);
  }
  SSL_free(client);
  SSL_free(served);
  SSL_CTX_free(client_context);
  return result;
}

// The certificate is inspected one second after its validity starts, not at the present time, so
// one that ended yesterday still passes inspection and can serve as an expired entry.
AdminSniEntry sni_real_entry(const std::string& host, std::int64_t not_after) {
  const test::TestCertificate made =
      test::make_test_certificate(test::certificate_shape({host}, 1'000'000'000, not_after));
  auto inspected = inspect_certificate(made.chain_pem, made.key_pem, host, 1'000'000'001);
  EXPECT_TRUE(inspected) << host;
  return AdminSniEntry{host, inspected->certified, inspected->not_after};
}

TEST(AdminTlsConfig, HandshakesChooseTheCertificateByName) {
  // make_admin_tls_context is given no time, so expiry is placed a day to either side of the real
  // clock, far enough that a slow run changes nothing.
  const std::int64_t later = unix_time_now_secs() + 86400;
  const std::int64_t past = unix_time_now_secs() - 86400;
  std::vector<AdminSniEntry> entries = {sni_real_entry("a.example", later), sni_real_entry("b.example", later),
                                        sni_real_entry("old.example", past)};
  const auto context = make_admin_tls_context(entries, "b.example");
  ASSERT_TRUE(context);

  // The primary is b.example, so getting a.example shows that the name decided, even in capitals.
  const SniHandshake by_name = sni_test_handshake(*context, "A.EXAMPLE");
  ASSERT_TRUE(by_name.done);
  EXPECT_EQ(by_name.served_host, "a.example");
  EXPECT_EQ(by_name.alpn, "http/1.1");
  EXPECT_EQ(by_name.version, TLS1_3_VERSION);
  EXPECT_EQ(sni_test_handshake(*context, std::nullopt).served_host, "b.example");
  EXPECT_EQ(sni_test_handshake(*context, "old.example").served_host, "b.example");
  // A client that offers no ALPN must still be able to connect.
  EXPECT_TRUE(sni_test_handshake(*context, "a.example", false).done);

  // The context is still built when its only entry has expired; the refusal comes in the
  // handshake, which has no certificate left to serve.
  const auto expired_only = make_admin_tls_context({sni_real_entry("old.example", past)}, "old.example");
  ASSERT_TRUE(expired_only);
  EXPECT_FALSE(sni_test_handshake(*expired_only, "old.example").done);
}

TEST(AdminTlsConfig, TlsTwelveIsTheOldestServed) {
  const auto context =
      make_admin_tls_context({sni_real_entry("a.example", unix_time_now_secs() + 86400)}, "a.example");
  ASSERT_TRUE(context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
  // On the server side this mode means that clients are not asked for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(context->native_handle()), SSL_VERIFY_NONE);
}

} // namespace
} // namespace kestrum
