/*
 * Sets up the mutual TLS of a link in steps that depend on their order. current_link_certificate
 * picks the local certificate, LinkTlsFactory::handshake takes over the socket and returns a
 * stream, and verify_link_peer_certificate then judges the peer through that stream's
 * native_handle(). The last step is not optional, because the handshake accepts any chain and so
 * says nothing about who the peer is. The returned stream owns its TLS context and socket
 * together.
 */
#include "links/connect/link_tls.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "core/enum_words.hpp"
#include "core/unix_time.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "links/link_text_formatting.hpp"

namespace kestrum {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The position is the numeric value of LinkRejectionCode, so a new code must be added at the same
// place in both: 5 is FingerprintMismatch and the sixth entry here.
constexpr std::array<std::string_view, 9> kErrorIds = {
    "link-tls-certificate-unavailable", "link-tls-required",
    "link-tls-signal-malformed",        "link-tls-handshake-failed",
    "link-tls-peer-certificate-missing", "link-tls-fingerprint-mismatch",
    "link-tls-certificate-untrusted",   "legacy-link-refused-vwb",
    "legacy-kestrum-refused",
};

// The handshake proves that the peer holds the key of the certificate it shows; who
// the peer is, is verify_link_peer_certificate's decision after the handshake.
int accept_any_chain(int /*preverified*/, X509_STORE_CTX* /*context*/) { return 1; }

// A TLS server name: a DNS name or an IP literal, printable, without spaces.
bool valid_server_name(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) {
    return false;
  }
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    // Leaves 0x21 to 0x7E, which shuts out spaces, control characters and the bytes of non-ASCII
    // UTF-8. A zero byte fails as well, so c_str() later passes on the whole name.
    if (byte <= 0x20 || byte >= 0x7F) {
      return false;
    }
  }
  return true;
}

bool is_ip_literal(const std::string& host) {
  // With an error code the parse reports a DNS name as a failure instead of throwing.
  error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

// Frees the list but not its certificates: they are pushed without a reference of their own and
// still belong to the connection. Freeing them here would release them twice.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};

// The chain of the peer for `name` under the system's CA bundle, now.
bool chain_valid_for(ssl_st* connection, X509* leaf, const std::string& name) {
  const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // A new store is filled for each check, so trust comes from OpenSSL's default CA locations alone
  // and nothing the peer sent gets into it.
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    return false;
  }
  // The intermediates: what the peer sent after its own certificate (a client's list
  // starts with the leaf, a server's list does not hold it).
  const std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!intermediates) {
    return false;
  }
  // Comparing with the leaf, rather than skipping the first entry, lets one loop serve both roles.
  // A null list leaves the intermediates empty, which is enough when a known CA signed the leaf
  // directly.
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(connection)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* certificate = sk_X509_value(sent, i);
      if (X509_cmp(certificate, leaf) != 0) {
        sk_X509_push(intermediates.get(), certificate);
      }
    }
  }
  const std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The intermediates go in as untrusted: they may help to build the path, but it still has to end
  // at a certificate of the store.
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, intermediates.get()) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // Applies in both roles, so the certificate of a dialling server must also be usable as a server
  // certificate.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // A certificate lists IP addresses and DNS names as different kinds of entry, so each needs its
  // own matcher. The matcher has to be set before X509_verify_cert, which otherwise checks the
  // chain without any name.
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return false;
    }
  } else if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
    return false;
  }
  // Only 1 means valid; 0 and the negative error results both count as a refusal.
  return X509_verify_cert(context.get()) == 1;
}

// Gives null when the local certificate, its key or a chain entry cannot be installed. A null
// `certificate` is no error: the context then presents none.
std::shared_ptr<ssl::context> make_context(LinkTlsRole role, const CertifiedKey* certificate) {
  auto context = std::make_shared<ssl::context>(role == LinkTlsRole::Server
                                                    ? ssl::context::tls_server
                                                    : ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The peer's certificate is judged once, after the handshake; a TLS 1.2 renegotiation would run
  // another handshake behind that decision.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // The second flag makes a server fail a client that shows no certificate. OpenSSL ignores it on
  // the client side, hence the split.
  const int mode = role == LinkTlsRole::Server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                               : SSL_VERIFY_PEER;
  SSL_CTX_set_verify(native, mode, accept_any_chain);
  if (certificate != nullptr) {
    if (SSL_CTX_use_certificate(native, certificate->leaf()) != 1 ||
        SSL_CTX_use_PrivateKey(native, certificate->key()) != 1) {
      return nullptr;
    }
    // Starts at 1 because the leaf was installed above. The add1 call takes its own reference, so
    // the context does not depend on how long `certificate` lives.
    for (std::size_t i = 1; i < certificate->chain().size(); ++i) {
      if (SSL_CTX_add1_chain_cert(native, certificate->chain()[i].get()) != 1) {
        return nullptr;
      }
    }
  }
  return context;
}

} // namespace

std::string_view link_rejection_error_id(LinkRejectionCode code) noexcept {
  return enum_word(kErrorIds, code);
}

void log_link_rejection(LinkRejectionCode code, std::string_view direction, std::string_view host,
                        std::uint16_t port) {
  DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
      .field("error_id", link_rejection_error_id(code))
      .field("direction", direction)
      .field("host", link_log_text(host, true))
      .field("port", port)
      .emit();
}

void log_link_tls_established(std::string_view direction, std::string_view host,
                              std::uint16_t port) {
  DiagnosticLine("KESTRUM_SERVER_LINK_TLS_ESTABLISHED")
      .field("direction", direction)
      .field("host", link_log_text(host, true))
      .field("port", port)
      .emit();
}

std::shared_ptr<const CertifiedKey> current_link_certificate(const LinkCertificateResolver& resolver) {
  if (!resolver) {
    return nullptr;
  }
  const auto entry = resolver(unix_time_now_secs());
  return entry ? entry->certified_key : nullptr;
}

std::string link_certificate_fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (certificate == nullptr ||
      X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
    return {};
  }
  // A SHA-256 digest has 32 bytes, giving 64 digits. Pins are compared with this text as it
  // stands, so a pin in upper case or with separators would not match.
  return encoding::lower_hex(std::span(digest.data(), length));
}

std::optional<LinkRejectionCode> verify_link_peer_certificate(ssl_st* connection,
                                                              const std::optional<std::string>& pin,
                                                              std::string_view host) {
  // A borrowed pointer: it must not be freed and is valid only while the connection is.
  X509* leaf = connection == nullptr ? nullptr : SSL_get0_peer_certificate(connection);
  if (leaf == nullptr) {
    return LinkRejectionCode::PeerCertificateMissing;
  }
  // A matching pin settles the check by itself; chain, host name and validity dates are not looked
  // at.
  if (pin && link_certificate_fingerprint(leaf) == *pin) {
    return std::nullopt;
  }
  const std::string name = encoding::ascii_lowercase(host);
  if (valid_server_name(name) && chain_valid_for(connection, leaf, name)) {
    return std::nullopt;
  }
  // Reached when the chain check failed too, so FingerprintMismatch means that neither the pin nor
  // the public chain fitted.
  return pin ? LinkRejectionCode::FingerprintMismatch : LinkRejectionCode::CertificateUntrusted;
}

struct TlsLinkStream::State {
  // The stream is built from the member, as `ctx` has been moved from by then. That needs
  // `context` to stay declared ahead of `stream`.
  State(asio::ip::tcp::socket socket, std::shared_ptr<ssl::context> ctx)
      : context(std::move(ctx)), stream(std::move(socket), *context) {}
  std::shared_ptr<ssl::context> context; // outlives the stream built over it
  ssl::stream<asio::ip::tcp::socket> stream;
};

TlsLinkStream::TlsLinkStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
TlsLinkStream::~TlsLinkStream() = default;

asio::awaitable<std::pair<error_code, std::size_t>> TlsLinkStream::read_some(std::span<char> into) {
  // Errors, the end of the stream included, come back as a value and not as an exception. The
  // count may be smaller than the buffer.
  auto [error, count] = co_await state_->stream.async_read_some(
      asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{error, count};
}

asio::awaitable<std::pair<error_code, std::size_t>>
TlsLinkStream::write_some(std::span<const char> bytes) {
  // May take only part of `bytes`; the caller goes on with the rest from the returned count.
  auto [error, count] = co_await state_->stream.async_write_some(
      asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{error, count};
}

// Each write hands its records to the socket before it completes: nothing is held back.
asio::awaitable<error_code> TlsLinkStream::flush() { co_return error_code{}; }

ssl_st* TlsLinkStream::native_handle() noexcept { return state_->stream.native_handle(); }

asio::awaitable<std::expected<std::shared_ptr<TlsLinkStream>, error_code>>
LinkTlsFactory::handshake(asio::ip::tcp::socket socket, LinkTlsRole role,
                          std::shared_ptr<const CertifiedKey> certificate, std::string host,
                          LinkDeadline deadline) {
  const error_code refused = asio::error::invalid_argument;
  auto context = make_context(role, certificate.get());
  if (!context) {
    co_return std::unexpected(refused);
  }
  // From here on the state owns the socket, so each early return below closes it by destroying the
  // state.
  auto state = std::make_unique<TlsLinkStream::State>(std::move(socket), std::move(context));
  if (role == LinkTlsRole::Client) {
    const std::string name = encoding::ascii_lowercase(host);
    if (!valid_server_name(name)) {
      co_return std::unexpected(refused);
    }
    // The server name extension carries DNS names only, so for an IP literal it is left out.
    if (!is_ip_literal(name) &&
        SSL_set_tlsext_host_name(state->stream.native_handle(), name.c_str()) != 1) {
      co_return std::unexpected(refused);
    }
  }
  using namespace kestrum::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto elapsed = [&timer]() -> asio::awaitable<void> {
    error_code ignored;
    // The error is swallowed so that a cancelled timer ends quietly instead of throwing into the
    // race.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto& stream = state->stream;
  const auto type = role == LinkTlsRole::Server ? ssl::stream_base::server : ssl::stream_base::client;
  // Index 0 is the handshake and index 1 the timer. The timer and the stream are used by reference
  // and live in this coroutine's frame.
  auto outcome = co_await (stream.async_handshake(type, asio::as_tuple(asio::use_awaitable)) ||
                           elapsed());
  if (outcome.index() == 1) {
    co_return std::unexpected(error_code(asio::error::timed_out));
  }
  if (const auto [error] = std::get<0>(outcome); error) {
    co_return std::unexpected(error);
  }
  // The constructor is private and open to this factory as a friend, which std::make_shared is
  // not.
  co_return std::shared_ptr<TlsLinkStream>(new TlsLinkStream(std::move(state)));
}

LinkStreamHalves split_link_stream(std::shared_ptr<LinkStream> stream) {
  return LinkStreamHalves{stream, stream};
}

} // namespace kestrum
