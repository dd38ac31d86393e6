#include "tls/open_nap_tls_runtime.hpp"

#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/unix_time.hpp"

namespace kestrum {

namespace {

// The resolver travels inside the SSL_CTX as ex-data (a heap-held shared reference),
// freed by OpenSSL when the SSL_CTX itself is freed: the certificate callback can never
// outlive the resolver it calls, whoever releases their reference first.
void free_resolver_slot(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/,
                        long /*argl*/, void* /*argp*/) {
  delete static_cast<std::shared_ptr<const OpenNapResolver>*>(pointer);
}

int resolver_slot_index() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_resolver_slot);
  return index;
}

// OpenSSL's certificate callback, run once per client hello (twice after a hello retry):
// installs the certificate the resolver chooses now. 0 fails the handshake.
int select_certificate(SSL* ssl, void* /*arg*/) {
  const auto* slot = static_cast<const std::shared_ptr<const OpenNapResolver>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), resolver_slot_index()));
  if (slot == nullptr || *slot == nullptr) {
    return 0;
  }
  const auto certified_key = (*slot)->resolve();
  if (certified_key == nullptr) {
    return 0;
  }
  return certified_key->install(ssl) ? 1 : 0;
}

} // namespace

std::shared_ptr<const OpenNapTlsRuntime>
build_open_nap_tls_runtime(bool enabled, std::optional<SelfSignedCertificate> self_signed) {
  auto resolver = std::make_shared<OpenNapResolver>(std::move(self_signed));
  const int index = resolver_slot_index();
  if (index < 0) {
    return nullptr;
  }
  std::shared_ptr<SSL_CTX> config(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (config == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(config.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(config.get(), TLS1_3_VERSION) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // No client certificate is requested (SSL_VERIFY_NONE on a server).
  SSL_CTX_set_verify(config.get(), SSL_VERIFY_NONE, nullptr);
  auto* slot = new std::shared_ptr<const OpenNapResolver>(resolver);
  if (SSL_CTX_set_ex_data(config.get(), index, slot) != 1) {
    delete slot;
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_cert_cb(config.get(), &select_certificate, nullptr);
  auto runtime = std::make_shared<OpenNapTlsRuntime>();
  runtime->resolver = std::move(resolver);
  runtime->config = std::move(config);
  runtime->enabled = enabled;
  return runtime;
}

std::shared_ptr<SSL_CTX>
tls_acceptor_if_ready_at(const std::shared_ptr<const OpenNapTlsRuntime>& runtime, std::int64_t now) {
  if (runtime == nullptr || !runtime->enabled) {
    return nullptr;
  }
  if (runtime->resolver->lookup(now).kind == LookupResult::Kind::NoCertificate) {
    return nullptr;
  }
  return runtime->config;
}

std::shared_ptr<SSL_CTX>
tls_acceptor_if_ready(const std::shared_ptr<const OpenNapTlsRuntime>& runtime) {
  return tls_acceptor_if_ready_at(runtime, unix_time_now_secs());
}

} // namespace kestrum
