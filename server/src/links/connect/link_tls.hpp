#pragma once

// Link TLS: the rejection codes of the link TLS steps and their diagnostic lines, the
// mutual TLS stream of a link (the dialling side is the client, the accepting side the
// server; both present the local link certificate and both require the peer's), and the
// check of the peer's certificate against its pinned fingerprint.
//
// The handshake itself accepts any certificate chain (it still checks that the peer
// holds the key: the handshake signatures); who the peer is is decided afterwards by
// verify_link_peer_certificate, because a pin (the SHA-256 of the peer's certificate)
// must accept a self-signed certificate whose name differs from the host. Without a pin,
// or with a pin that differs, the chain must be valid for the host under the system's
// CA bundle: a public chain is accepted even when a pin is set and differs, which peers
// rely on when they renew a public certificate.
//
// A TLS link stream carries one read and one write at a time, both started from the
// link's executor (one handler at a time), as the link's receive side and send loop do.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "links/connect/link_rejection_code.hpp"
#include "links/frames/link_frame_io.hpp"
#include "links/link_runtime.hpp"
#include "tls/tls_certified_key.hpp"

struct ssl_st;

namespace kestrum {

[[nodiscard]] std::string_view link_rejection_error_id(LinkRejectionCode code) noexcept;

// "KESTRUM_SERVER_LINK_REJECTED error_id=<id> direction=<direction> host=<host> port=<port>",
// the host in ASCII lower case with control characters as spaces.
void log_link_rejection(LinkRejectionCode code, std::string_view direction, std::string_view host,
                        std::uint16_t port);
// "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=<direction> host=<host> port=<port>".
void log_link_tls_established(std::string_view direction, std::string_view host,
                              std::uint16_t port);

// The local link certificate valid now (the system clock in Unix seconds, 0 before the
// epoch); null when the resolver is empty or has none.
[[nodiscard]] std::shared_ptr<const CertifiedKey>
current_link_certificate(const LinkCertificateResolver& resolver);

// The lower-case hexadecimal SHA-256 of a certificate's DER form; empty when it cannot
// be computed.
[[nodiscard]] std::string link_certificate_fingerprint(X509* certificate);

// The check of a finished handshake (rules above): none when the peer is accepted, else
// PeerCertificateMissing, FingerprintMismatch (a pin was given) or CertificateUntrusted.
[[nodiscard]] std::optional<LinkRejectionCode>
verify_link_peer_certificate(ssl_st* connection, const std::optional<std::string>& pin,
                             std::string_view host);

enum class LinkTlsRole : std::uint8_t { Client, Server };

// The TLS stream of one link over its TCP connection.
class TlsLinkStream final : public LinkStream {
public:
  ~TlsLinkStream() override;
  TlsLinkStream(const TlsLinkStream&) = delete;
  TlsLinkStream& operator=(const TlsLinkStream&) = delete;

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_some(std::span<char> into) override;
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override;
  boost::asio::awaitable<boost::system::error_code> flush() override;

  [[nodiscard]] ssl_st* native_handle() noexcept;

private:
  friend class LinkTlsFactory;
  struct State;
  explicit TlsLinkStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds and runs the handshake of link TLS streams.
class LinkTlsFactory {
public:
  // The handshake on `socket` in `role`, presenting `certificate` (null: none, which a
  // peer refuses; only tests do that), within `deadline`. For the client `host` is the
  // TLS server name (ASCII lower-cased here); a host that is not a valid server name
  // fails. Any failure or time-out gives the error; the socket is then closed.
  [[nodiscard]] static boost::asio::awaitable<
      std::expected<std::shared_ptr<TlsLinkStream>, boost::system::error_code>>
  handshake(boost::asio::ip::tcp::socket socket, LinkTlsRole role,
            std::shared_ptr<const CertifiedKey> certificate, std::string host,
            LinkDeadline deadline);
};

// A stream split for the link's receive side and send loop. A plain TCP stream carries
// a read and a write at once by itself; a TLS stream serves both from one state (rule
// above), so both halves are the same object.
struct LinkStreamHalves {
  std::shared_ptr<LinkStream> reader;
  std::shared_ptr<LinkStream> writer;
};
[[nodiscard]] LinkStreamHalves split_link_stream(std::shared_ptr<LinkStream> stream);

} // namespace kestrum
