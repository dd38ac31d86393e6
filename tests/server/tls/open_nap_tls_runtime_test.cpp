#include "tls/open_nap_tls_runtime.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/unix_time.hpp"
#include "server/tls/open_nap_tls_fixture.hpp"

namespace kestrum::testing {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A second certificate, as a provider would issue one.
const SelfSignedCertificate& provider_certificate() {
  static const SelfSignedCertificate certificate = [] {
    auto generated = generate_self_signed(unix_time_now_secs());
    return inspect_self_signed(generated.value().certificate_der,
                               generated.value().private_key_der.view())
        .value();
  }();
  return certificate;
}

struct HandshakeResult {
  bool completed = false;
  X509Ptr peer_certificate; // as the client saw it
  std::string version;
};

// A full handshake in memory between a client (no verification, the given server name
// and highest version) and `server`, which must have been created from the tested
// configuration.
HandshakeResult run_handshake(SslPtr server, const char* server_name, int client_max_version) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_config(
      SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(client_config.get(), SSL_VERIFY_NONE, nullptr);
  if (client_max_version != 0) {
    SSL_CTX_set_max_proto_version(client_config.get(), client_max_version);
  }
  const SslPtr client(SSL_new(client_config.get()));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_set_tlsext_host_name(client.get(), server_name);

  HandshakeResult result;
  for (int round = 0; round < 16; ++round) {
    const int client_step = SSL_do_handshake(client.get());
    const int server_step = SSL_do_handshake(server.get());
    if (client_step == 1 && server_step == 1) {
      result.completed = true;
      result.peer_certificate.reset(SSL_get1_peer_certificate(client.get()));
      result.version = SSL_get_version(client.get());
      break;
    }
    const auto waiting = [](SSL* ssl, int step) {
      const int error = SSL_get_error(ssl, step);
      return step == 1 || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    };
    if (!waiting(client.get(), client_step) || !waiting(server.get(), server_step)) {
      break;
    }
  }
  ERR_clear_error();
  return result;
}

HandshakeResult handshake_with(const OpenNapTlsRuntime& runtime, const char* server_name,
                               int client_max_version = 0) {
  return run_handshake(SslPtr(SSL_new(runtime.config.get())), server_name, client_max_version);
}

TEST(OpenNapTlsRuntime, BuildsTheServerConfigurationAroundANewResolver) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const auto runtime = build_open_nap_tls_runtime(enabled, test_self_signed_certificate());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->enabled.load(), enabled);
    ASSERT_NE(runtime->resolver, nullptr);
    ASSERT_TRUE(runtime->resolver->self_signed().has_value());
    EXPECT_EQ(runtime->resolver->self_signed()->fingerprint,
              test_self_signed_certificate().fingerprint);
    // No provider set is attached yet.
    EXPECT_EQ(runtime->resolver->lookup(0).kind, LookupResult::Kind::NoCertificate);
    ASSERT_NE(runtime->config, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(runtime->config.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(runtime->config.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(runtime->config.get()), SSL_VERIFY_NONE);
  }
  const auto without = build_open_nap_tls_runtime(true, std::nullopt);
  ASSERT_NE(without, nullptr);
  EXPECT_FALSE(without->resolver->self_signed().has_value());
}

// Handshakes present what the resolver chooses at that moment, whatever server name the
// client asks for, over TLS 1.3 or 1.2; with nothing to present they fail.
TEST(OpenNapTlsRuntime, HandshakesPresentTheResolvedCertificate) {
  const auto self_signed = test_tls_runtime();
  const auto not_attached = test_tls_runtime(true, false);
  const auto provider_only = build_open_nap_tls_runtime(true, std::nullopt);
  ASSERT_NE(provider_only, nullptr);
  provider_only->resolver->attach_provider(
      provider_set({{"kestrum.example", provider_certificate().certified_key, kNever}}, "x"));
  const auto nothing = build_open_nap_tls_runtime(true, std::nullopt);
  ASSERT_NE(nothing, nullptr);
  nothing->resolver->attach_provider(std::make_shared<ProviderCertificateSet>());

  struct Case {
    const char* name;
    const OpenNapTlsRuntime* runtime;
    int client_max_version;
    const SelfSignedCertificate* presented; // null: the handshake fails
    const char* version;
  };
  const std::vector<Case> cases = {
      {"self-signed over TLS 1.3", self_signed.get(), 0, &test_self_signed_certificate(),
       "TLSv1.3"},
      {"self-signed over TLS 1.2", self_signed.get(), TLS1_2_VERSION,
       &test_self_signed_certificate(), "TLSv1.2"},
      {"provider certificate", provider_only.get(), 0, &provider_certificate(), "TLSv1.3"},
      {"no set attached", not_attached.get(), 0, nullptr, ""},
      {"no certificate at all", nothing.get(), 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandshakeResult result = handshake_with(*c.runtime, "elsewhere.example", c.client_max_version);
    EXPECT_EQ(result.completed, c.presented != nullptr);
    if (c.presented != nullptr) {
      ASSERT_NE(result.peer_certificate, nullptr);
      EXPECT_EQ(X509_cmp(result.peer_certificate.get(), c.presented->certified_key->leaf()), 0);
      EXPECT_EQ(result.version, c.version);
    }
  }
}

// A connection made from the configuration keeps what its handshake needs, even when
// every other holder of the runtime and its resolver has let go.
TEST(OpenNapTlsRuntime, ConnectionOutlivesTheRuntime) {
  auto runtime = test_tls_runtime();
  SslPtr server(SSL_new(runtime->config.get()));
  ASSERT_NE(server, nullptr);
  runtime.reset();
  const HandshakeResult result = run_handshake(std::move(server), "kestrum.example", 0);
  EXPECT_TRUE(result.completed);
}

TEST(TlsAcceptorIfReady, OffersTheConfigurationOnlyWhenEnabledAndACertificateIsValid) {
  const std::int64_t self_signed_end = test_self_signed_certificate().not_after;
  const auto attached = test_tls_runtime();
  const auto disabled = test_tls_runtime(false);
  const auto not_attached = test_tls_runtime(true, false);
  const auto provider_only = build_open_nap_tls_runtime(true, std::nullopt);
  provider_only->resolver->attach_provider(
      provider_set({{"a", provider_certificate().certified_key, 5000}}, "a"));

  struct Case {
    const char* name;
    std::shared_ptr<const OpenNapTlsRuntime> runtime;
    std::int64_t now;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no runtime", nullptr, 0, false},
      {"self-signed valid", attached, self_signed_end - 1, true},
      {"self-signed ends now", attached, self_signed_end, false},
      {"disabled", disabled, 0, false},
      {"no provider set attached", not_attached, 0, false},
      {"provider entry valid", provider_only, 4999, true},
      {"provider entry ended", provider_only, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = tls_acceptor_if_ready_at(c.runtime, c.now);
    if (c.ready) {
      EXPECT_EQ(config, c.runtime->config);
    } else {
      EXPECT_EQ(config, nullptr);
    }
  }
  // At the current time.
  EXPECT_EQ(tls_acceptor_if_ready(attached), attached->config);
  EXPECT_EQ(tls_acceptor_if_ready(not_attached), nullptr);
}

TEST(UnixTimeNowSecs, ClampsTheSystemClockToSignedSeconds) {
  using std::chrono::system_clock;
  using std::chrono::time_point;
  using namespace std::chrono_literals;
  EXPECT_EQ(unix_secs_of(system_clock::time_point{}), 0);
  EXPECT_EQ(unix_secs_of(system_clock::time_point{1999ms}), 1);
  EXPECT_EQ(unix_secs_of(system_clock::time_point{-1ns}), 0);
  EXPECT_EQ(unix_secs_of(system_clock::time_point{-100'000s}), 0);
  EXPECT_EQ(unix_secs_of(system_clock::time_point{1'700'000'000s}), 1'700'000'000);
  using WideSeconds = std::chrono::duration<std::uint64_t>;
  EXPECT_EQ(unix_secs_of(time_point<system_clock, WideSeconds>{
                WideSeconds{std::numeric_limits<std::uint64_t>::max()}}),
            kNever);
  const std::int64_t now = unix_time_now_secs();
  EXPECT_GT(now, 1'700'000'000);
}

} // namespace
} // namespace kestrum::testing
