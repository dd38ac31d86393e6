#include "links/connect/inbound_link_acceptance.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "async/pool_or_inline.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/frames/link_bundle_frame.hpp"
#include "links/frames/link_login.hpp"
#include "links/link_text_formatting.hpp"
#include "links/registry/link_connection_helpers.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kInboundDirection = "inbound";

// The refusals of this side: their topology event and the reason number of the text
// (render_link_refusal_notice).
struct Refusal {
  std::uint8_t kind = 0;
  std::uint8_t reason = 0;
};
constexpr Refusal kUnsupportedBuild{link_topology_kind::UnsupportedNetworkBuild, 0};
constexpr Refusal kDirectLinkLimit{link_topology_kind::DirectLinkLimit, 1};
constexpr Refusal kNotConfigured{link_topology_kind::NotConfigured, 2};
constexpr Refusal kLinkingDisabled{link_topology_kind::LinkingDisabled, 3};
constexpr Refusal kInvalidHandle{link_topology_kind::InvalidServerHandle, 4};
constexpr Refusal kDuplicateConsole{link_topology_kind::InboundDuplicateConsole, 6};

struct Acceptance {
  std::shared_ptr<const InboundLinkServices> services;
  std::shared_ptr<LinkStream> stream; // the plain stream until TLS replaces it
  tcp::socket* plain = nullptr;       // valid while the stream is plain
  LinkLogin login;
  std::string address_text;
  std::optional<asio::ip::address> address;
  std::chrono::steady_clock::duration time_limit{};
  bool big_endian = false;

  [[nodiscard]] LinkDeadline deadline() const { return std::chrono::steady_clock::now() + time_limit; }
  [[nodiscard]] std::size_t frame_limit() const {
    if (!services->registry) {
      return protocol::kWireMaxPayload;
    }
    return services->registry->lock()->link_frame_limit();
  }
  void publish(std::uint8_t kind, std::string console = {}, std::string version = {}) const {
    if (services->publish) {
      LinkTopologyEvent event;
      event.kind = kind;
      event.host = login.target_host;
      event.address = address_text;
      event.console = std::move(console);
      event.version = std::move(version);
      services->publish(std::move(event));
    }
  }
  void reject(LinkRejectionCode code) const {
    log_link_rejection(code, kInboundDirection, login.target_host, login.target_port);
  }
};

// Writes one frame of the link login (`payload` under `type`) within the login's time
// limit; false when it cannot be built or written.
asio::awaitable<bool> write_login_frame(const Acceptance& acceptance, std::uint16_t type,
                                        protocol::SharedBytes payload) {
  auto bytes = encode_new_link_frame(type, std::move(payload), acceptance.frame_limit(),
                                     acceptance.big_endian);
  if (!bytes) {
    co_return false;
  }
  auto written = co_await write_frame_within(*acceptance.stream, std::move(*bytes), acceptance.deadline());
  co_return written && !*written;
}

asio::awaitable<void> send_link_refusal(const Acceptance& acceptance, Refusal refusal,
                                        bool send_text) {
  const LinkIdentity local =
      current_link_identity(*acceptance.services->local, acceptance.services->console_name);
  if (send_text) {
    const std::string_view value =
        refusal.reason == 0 ? std::string_view(local.software) : std::string_view(local.console_name);
    auto text = render_link_refusal_notice(refusal.reason, acceptance.services->language, value);
    if (text) {
      auto payload = protocol::SharedBytes::freeze(encoding::encode_cp932_lossy(*text));
      (void)co_await write_login_frame(acceptance, 0, std::move(payload));
    }
  }
  acceptance.publish(refusal.kind, refusal.reason == 6 ? local.console_name : std::string{},
                     refusal.reason == 0 ? local.software : std::string{});
}

// Whether an unauthenticated peer could be admitted now, leaving every reservation in
// place: its name is not already linked or reached through a link, no other inbound
// login holds it, and its console names clash with no name of the linked network.
bool could_admit(SharedLinkRegistry& shared, const std::string& name, const LinkLogin& login) {
  auto guard = shared.lock();
  const LinkTopology& topology = guard->topology();
  if (topology.is_behind_some_link(name)) {
    return false;
  }
  if (const LinkSession* session = guard->session(name);
      session != nullptr && session->state != LinkSessionState::Closed) {
    return false;
  }
  if (const LinkReservation* reservation = guard->reservation(name);
      reservation != nullptr && reservation->inbound) {
    return false;
  }
  return topology.check_login_names(name, login.names);
}

std::size_t direct_links_except(SharedLinkRegistry& shared, const std::string& name) {
  auto guard = shared.lock();
  std::size_t count = 0;
  for (const auto& [key, session] : guard->sessions()) {
    if (key != name && session.state != LinkSessionState::Closed) {
      ++count;
    }
  }
  return count;
}

bool one_byte(std::string_view signal, char low, char high) {
  return signal.size() == 1 && signal[0] >= low && signal[0] <= high;
}

// The TLS decision and, for a TLS link, the move onto it; false when the link ends.
asio::awaitable<bool> settle_tls(Acceptance& acceptance, const LinkPeerEntry& peer, bool& on_tls) {
  const InboundLinkServices& services = *acceptance.services;
  const std::optional<std::string>& signal = acceptance.login.tls_request;
  if (!services.tls.enabled || !signal) {
    if (services.tls.enabled && peer.tls_fingerprint) {
      acceptance.reject(LinkRejectionCode::TlsRequired);
      co_return false;
    }
    if (services.backup_exchange_enabled && services.backup_exchange_enabled()) {
      acceptance.reject(LinkRejectionCode::LegacyRefusedVwb);
      co_return false;
    }
    co_return true;
  }
  if (*signal != "5") {
    acceptance.reject(one_byte(*signal, '1', '4') ? LinkRejectionCode::LegacyKestrumRefused
                                                  : LinkRejectionCode::SignalMalformed);
    co_return false;
  }
  auto certificate = current_link_certificate(services.tls.certificates);
  if (!certificate) {
    acceptance.reject(LinkRejectionCode::CertificateUnavailable);
    co_return false;
  }
  auto offer = protocol::SharedBytes::copy_of("5");
  const bool offered =
      co_await write_login_frame(acceptance, wire(MessageType::LinkTlsSignal), std::move(offer));
  if (!offered) {
    co_return false;
  }
  const auto max_payload = static_cast<std::uint16_t>(
      std::min<std::size_t>(acceptance.frame_limit(), protocol::kWireMaxPayload));
  auto answer = co_await read_link_frame_within(*acceptance.stream, max_payload,
                                                acceptance.big_endian, acceptance.deadline());
  if (!answer || !*answer || (*answer)->message_type != wire(MessageType::LinkTlsSignal)) {
    acceptance.reject(LinkRejectionCode::LegacyKestrumRefused);
    co_return false;
  }
  const std::string_view answered = (*answer)->payload.view();
  if (answered != "5") {
    acceptance.reject(one_byte(answered, '1', '4') ? LinkRejectionCode::LegacyKestrumRefused
                                                   : LinkRejectionCode::SignalMalformed);
    co_return false;
  }
  auto secured = co_await LinkTlsFactory::handshake(std::move(*acceptance.plain), LinkTlsRole::Server,
                                                    std::move(certificate), acceptance.login.target_host,
                                                    acceptance.deadline());
  acceptance.plain = nullptr;
  acceptance.stream.reset();
  if (!secured) {
    acceptance.reject(LinkRejectionCode::HandshakeFailed);
    co_return false;
  }
  if (const auto refused = verify_link_peer_certificate((*secured)->native_handle(),
                                                        peer.tls_fingerprint,
                                                        acceptance.login.target_host)) {
    acceptance.reject(*refused);
    co_return false;
  }
  log_link_tls_established(kInboundDirection, acceptance.login.target_host, acceptance.login.target_port);
  acceptance.stream = std::move(*secured);
  on_tls = true;
  co_return true;
}

asio::awaitable<bool> authenticate(const Acceptance& acceptance, const LinkPeerEntry& peer) {
  const InboundLinkServices& services = *acceptance.services;
  const LinkLogin& login = acceptance.login;
  if (peer.server.options.auth_mode == LinkAuthMode::Resolve) {
    if (!acceptance.address) {
      co_return false;
    }
    std::vector<asio::ip::address> resolved;
    if (services.resolve) {
      resolved = co_await services.resolve(login.target_host);
    } else if (services.pool != nullptr) {
      resolved = co_await resolve_peer_addresses(*services.pool, login.target_host);
    }
    if (peer_address_resolved(*acceptance.address, resolved)) {
      co_return true;
    }
    DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED").field("error_id", "resolve-mismatch").emit();
    acceptance.publish(link_topology_kind::ResolveMismatch);
    co_return false;
  }

  auto open = [passwords = services.passwords, host = login.target_host, port = login.target_port] {
    return passwords ? passwords->remote_password(host, port) : std::optional<SecretBytes>{};
  };
  std::optional<SecretBytes> password =
      co_await run_on_pool_or_inline(services.pool, std::move(open));
  std::array<unsigned char, 2> drawn{};
  if (!password || !services.random || !services.random(drawn)) {
    co_return false;
  }
  const auto number = link_challenge_from_random(static_cast<std::uint16_t>((drawn[0] << 8) | drawn[1]));
  const std::string challenge = *format_link_challenge(number);
  auto challenge_bytes = protocol::SharedBytes::copy_of(challenge);
  const bool challenged = co_await write_login_frame(acceptance, wire(MessageType::LinkChallenge),
                                                     std::move(challenge_bytes));
  if (!challenged) {
    co_return false;
  }
  const auto max_payload = static_cast<std::uint16_t>(
      std::min<std::size_t>(acceptance.frame_limit(), protocol::kWireMaxPayload));
  auto reply = co_await read_link_frame_within(*acceptance.stream, max_payload,
                                               acceptance.big_endian, acceptance.deadline());
  if (!reply || !*reply) {
    co_return false;
  }
  std::string encoded = encode_link_password(password->view());
  const bool passed = check_link_challenge_reply(challenge, encoded, **reply);
  wipe_secret(encoded);
  if (!passed) {
    acceptance.publish(link_topology_kind::PasswordMismatch);
    // The operator's one sign in the log that the peer's link password is wrong.
    DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
        .field("error_id", "password-mismatch")
        .field("direction", kInboundDirection)
        .field("host", link_log_text(acceptance.login.target_host, true))
        .field("port", acceptance.login.target_port)
        .emit();
  }
  co_return passed;
}

} // namespace

LinkDialect select_link_dialect(bool network_build_19, bool tls, std::string_view software) noexcept {
  if (network_build_19) {
    return tls ? LinkDialect::Kestrum : LinkDialect::RozuzUdo24;
  }
  return choose_link_dialect(false, LinkDialect::RozuzUdo23, software);
}

bool peer_address_resolved(const asio::ip::address& peer,
                           const std::vector<asio::ip::address>& resolved) {
  const auto as_v4 = [](const asio::ip::address& address) -> std::optional<asio::ip::address_v4> {
    if (address.is_v4()) {
      return address.to_v4();
    }
    if (address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return std::nullopt;
  };
  const auto peer_v4 = as_v4(peer);
  return std::ranges::any_of(resolved, [&](const asio::ip::address& candidate) {
    if (peer_v4) {
      return as_v4(candidate) == peer_v4;
    }
    return candidate.is_v6() && !candidate.to_v6().is_v4_mapped() && candidate == peer;
  });
}

asio::awaitable<std::uint16_t> accept_server_link(std::shared_ptr<const InboundLinkServices> services,
                                                   InboundLinkStart start) {
  const InboundLinkServices& links = *services;
  if (start.shutdown && start.shutdown->get()) {
    co_return link_outcome::Shutdown;
  }
  if (!links.local || !links.registry) {
    co_return link_outcome::Closed;
  }
  // One reading of the console name for the whole login: the duplicate check and the
  // reply name the same console.
  const LinkIdentity local = current_link_identity(*links.local, links.console_name);
  LinkLoginScreen screen = screen_link_login(start.login, local.server_id, local.console_name);
  if (!screen.login) {
    co_return link_outcome::Closed;
  }
  Acceptance acceptance;
  acceptance.services = services;
  acceptance.login = std::move(*screen.login);
  acceptance.time_limit = start.time_limit;
  acceptance.big_endian = start.big_endian_headers;
  acceptance.address_text = peer_ip_text(start.socket);
  {
    boost::system::error_code error;
    const auto endpoint = start.socket.remote_endpoint(error);
    if (!error) {
      acceptance.address = endpoint.address();
    }
  }
  auto plain = std::make_shared<PlainLinkStream>(std::move(start.socket));
  acceptance.plain = &plain->socket();
  acceptance.stream = std::move(plain);
  const LinkLogin& peer_login = acceptance.login;
  const bool send_text = screen.send_text;

  if (screen.verdict == LinkLoginVerdict::UnsupportedBuild) {
    co_await send_link_refusal(acceptance, kUnsupportedBuild, true);
    DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
        .field("error_id", "unsupported-network-build")
        .field("host", peer_login.target_host)
        .field("port", peer_login.target_port)
        .field("network_build", link_log_text(peer_login.network_build, false))
        .emit();
    co_return link_outcome::Closed;
  }
  const bool build_19 = screen.build == 19;
  const LinkDialect dialect =
      select_link_dialect(build_19, peer_login.tls_request.has_value(), peer_login.software);
  log_link_dialect(kInboundDirection, peer_login.target_host, peer_login.target_port, build_19 ? 1 : 0,
                   dialect, peer_login.software);

  if (screen.verdict == LinkLoginVerdict::OwnServerId) {
    co_await send_link_refusal(acceptance, kInvalidHandle, send_text);
    co_return link_outcome::Closed;
  }
  if (screen.verdict == LinkLoginVerdict::DuplicateConsole) {
    co_await send_link_refusal(acceptance, kDuplicateConsole, send_text);
    DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
        .field("error_id", "duplicate-console")
        .field("direction", kInboundDirection)
        .field("host", link_log_text(peer_login.target_host, true))
        .field("port", peer_login.target_port)
        .emit();
    co_return link_outcome::Closed;
  }

  auto find = [peers = links.peers, host = peer_login.target_host, port = peer_login.target_port] {
    return peers ? peers->find_peer(host, port) : std::optional<LinkPeerEntry>{};
  };
  std::optional<LinkPeerEntry> peer;
  try {
    peer = co_await run_on_pool_or_inline(links.pool, std::move(find));
  } catch (const std::exception&) {
    // A failed look-up reads as an unknown peer.
  }
  if (!peer) {
    co_await send_link_refusal(acceptance, kNotConfigured, send_text);
    // The operator's one sign that this side has no entry for the peer under the name and
    // port it announces (over TLS the peer is told nothing).
    DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
        .field("error_id", "not-configured")
        .field("direction", kInboundDirection)
        .field("host", link_log_text(peer_login.target_host, true))
        .field("port", peer_login.target_port)
        .emit();
    co_return link_outcome::Closed;
  }
  const std::string name = peer->server.host;

  if (links.max_direct_links) {
    std::optional<std::optional<std::uint32_t>> limit;
    try {
      limit = co_await run_on_pool_or_inline(links.pool, links.max_direct_links);
    } catch (const std::exception&) {
      // Handled as an unreadable setting.
    }
    if (!limit) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED").field("error_id", "max-direct-links-unavailable").emit();
    } else if (*limit && direct_links_except(*links.registry, name) >= **limit) {
      co_await send_link_refusal(acceptance, kDirectLinkLimit, send_text);
      DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED").field("error_id", "max-direct-links").emit();
      co_return link_outcome::Closed;
    }
  }

  const std::uint64_t generation = links.next_generation ? links.next_generation() : 1;
  const auto refuse_admission = [&]() -> asio::awaitable<std::uint16_t> {
    bool dialled = false;
    {
      auto guard = links.registry->lock();
      dialled = guard->topology().neighbours().contains(name);
    }
    // A server this side dials itself is closed silently: its own dial decides.
    if (!dialled) {
      co_await send_link_refusal(acceptance, kLinkingDisabled, send_text);
    }
    co_return link_outcome::Closed;
  };
  if (!could_admit(*links.registry, name, peer_login)) {
    co_return co_await refuse_admission();
  }

  bool on_tls = false;
  const bool settled = co_await settle_tls(acceptance, *peer, on_tls);
  if (!settled) {
    co_return link_outcome::Closed;
  }
  const bool authenticated_peer = co_await authenticate(acceptance, *peer);
  if (!authenticated_peer) {
    co_return link_outcome::Closed;
  }

  // Authenticated: only now may the peer's reservation take out this server's own dial.
  bool reserved = false;
  {
    auto guard = links.registry->lock();
    guard->topology().add_neighbour(name);
    reserved = guard->reserve_inbound(InboundLinkLogin{name, generation, peer_login.server_id,
                                                        peer_login.ids, peer_login.names});
  }
  if (!reserved) {
    co_return link_outcome::Closed;
  }

  std::optional<protocol::SharedBytes> reply_bytes;
  if (auto reply = build_link_login_reply(local, false, false)) {
    if (auto bytes = encode_link_frame(*reply, acceptance.frame_limit(), acceptance.big_endian)) {
      reply_bytes = std::move(*bytes);
    }
  }
  if (reply_bytes && acceptance.big_endian &&
      peer->server.options.compression_mode == LinkCompressionMode::Max) {
    // A peer that asked for the most compression reads the reply alone in a bundle.
    reply_bytes = encode_link_bundle(reply_bytes->view(), acceptance.frame_limit(), true);
  }
  if (!reply_bytes) {
    links.registry->lock()->cancel_reservation(name, generation);
    co_return link_outcome::StepFailed;
  }

  std::shared_ptr<WatchValue<bool>> shutdown =
      start.shutdown ? start.shutdown : std::make_shared<WatchValue<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  AuthenticatedLinkPeer authenticated{
      .stream = acceptance.stream,
      .inbound = true,
      .server_name = name,
      .host = peer_login.target_host,
      .port = peer_login.target_port,
      .generation = generation,
      .peer_server_id = peer_login.server_id,
      .peer_console_name = peer_login.console_name,
      .peer_software = peer_login.software,
      .peer_label = peer_login.server_name,
      .announced_ids = peer_login.ids,
      .console_names = peer_login.names,
      .dialect = dialect,
      .tls = on_tls,
      .big_endian = acceptance.big_endian,
      .compression = peer->server.options.compression_mode,
      .frame_limit = acceptance.frame_limit(),
      .time_limit = acceptance.time_limit,
      .login_reply = std::move(reply_bytes),
      .stop = shutdown->subscribe(executor),
  };
  if (!links.admit) {
    // The link transport always supplies the admission; without one nothing takes the
    // reservation up, so it goes with the connection.
    links.registry->lock()->cancel_reservation(name, generation);
    co_return link_outcome::NotAdmitted;
  }
  co_return co_await links.admit(std::move(authenticated));
}

} // namespace kestrum
