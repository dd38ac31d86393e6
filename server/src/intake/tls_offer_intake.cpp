#include "intake/tls_offer_intake.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "core/diagnostic_line.hpp"
#include "core/saturating_duration.hpp"
#include "extension/xkp_negotiation.hpp"
#include "intake/first_frame_router.hpp"
#include "intake/stop_race.hpp"
#include "protocol/frames/message_type.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "session/session_connection.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "transport/session_transport.hpp"
#include "transport/tls_session_transport.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::MessageType;
using protocol::wire;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

// The wait limit left until `deadline`, rounded up so a wait never ends before it.
std::optional<std::chrono::milliseconds> time_left(const Deadline& deadline) {
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

SessionError race_end(RaceEnd end) {
  return SessionError::of(end == RaceEnd::Stopped ? SessionError::Kind::Shutdown
                                                  : SessionError::Kind::LoginTimeout);
}

bool backup_offered(const SessionServicesHandles& services) {
  const std::shared_ptr<BackupStorageService> backup =
      services.settings_control ? services.settings_control->backup_storage() : nullptr;
  return backup && backup->is_enabled();
}

XkpFlags agreed_flags(const XkpNegotiation& negotiation) {
  XkpFlags flags;
  flags.accept = negotiation.accept;
  flags.hash_on = negotiation.hash_on;
  flags.capability_mask = negotiation.capability_mask;
  // The offer was answered here; the session must not negotiate a second time.
  flags.hello_permitted = false;
  return flags;
}

class UpgradingTlsOfferIntake final : public TlsOfferIntake {
public:
  UpgradingTlsOfferIntake(SessionServicesHandles services, SessionRunner run_session)
      : services_(std::move(services)), run_session_(std::move(run_session)) {
    if (!run_session_) {
      run_session_ = [](SessionStart start) { return run_session_connection(std::move(start)); };
    }
  }

  asio::awaitable<SessionError> open_nap_tls_handshake(TlsOfferStart start) override;

private:
  // Everything a session start needs but its transport, replay and flags.
  struct Connection {
    OpenNapListenerContext context;
    tcp::endpoint peer;
    std::optional<tcp::endpoint> local;
    Deadline deadline;
    std::shared_ptr<ConnectionStopWatch> shutdown_watch;
    SessionEventSender session_events;
  };

  asio::awaitable<SessionError> run(Connection& connection,
                                    std::unique_ptr<SessionTransport> transport,
                                    std::optional<std::string> replay, const XkpFlags& flags) {
    SessionStart session{std::move(transport),
                         connection.context,
                         services_,
                         std::move(replay),
                         flags,
                         connection.deadline,
                         connection.peer,
                         connection.local,
                         connection.shutdown_watch,
                         std::move(connection.session_events),
                         LoginTurn{}};
    co_return co_await run_session_(std::move(session));
  }

  asio::awaitable<SessionError> upgrade(Connection& connection, tcp::socket stream,
                                        ConnectionStopWatch& stop, const XkpFlags& flags);

  SessionServicesHandles services_;
  SessionRunner run_session_;
};

asio::awaitable<SessionError> UpgradingTlsOfferIntake::open_nap_tls_handshake(TlsOfferStart start) {
  boost::system::error_code error;
  const tcp::endpoint peer = start.stream.remote_endpoint(error);
  if (error) {
    co_return SessionError::of(SessionError::Kind::Io);
  }
  std::optional<tcp::endpoint> local;
  if (const tcp::endpoint at = start.stream.local_endpoint(error); !error) {
    local = at;
  }
  ConnectionStopWatch never_stops(false);
  ConnectionStopWatch& stop = start.shutdown_watch ? *start.shutdown_watch : never_stops;
  Connection connection{start.context,
                        peer,
                        local,
                        saturating_deadline(Clock::now(), start.context.login_timeout()),
                        start.shutdown_watch,
                        std::move(start.session_events)};
  const OpenNapListenerContext& context = connection.context;

  // Only a look: the configuration found here is not kept; 9210 looks again.
  const bool tls_offered = tls_acceptor_if_ready(context.open_nap_tls) != nullptr;
  // A client's first 9200 is answered here, never in the session: this is where the
  // extended negotiation (9205, 9330) is permitted, and backup is offered while the
  // backup-storage service reports itself enabled.
  constexpr bool kExtendedPermitted = true;
  const auto negotiation = negotiate_xkp_capabilities(
      start.offer.payload.view(), tls_offered, kExtendedPermitted, backup_offered(services_),
      is_ipv4_client(peer.address()));
  if (!negotiation) {
    co_return SessionError::rejected(ProtocolRejection::MalformedLogin);
  }
  if (auto sent = co_await write_counted_frame(start.stream, negotiation->reply, context); !sent) {
    co_return sent.error();
  }
  const XkpFlags flags = agreed_flags(*negotiation);
  if (!negotiation->accepts(XkpAccept::Tls)) {
    co_return co_await run(connection, std::make_unique<TcpSessionTransport>(std::move(start.stream)),
                           std::nullopt, flags);
  }

  auto read = read_first_frame(start.stream, context.max_payload, context.max_buffered_bytes,
                               /*raw_hello_enabled=*/false);
  auto raced = co_await race_stop(stop, time_left(connection.deadline), std::move(read));
  if (const auto* end = std::get_if<RaceEnd>(&raced)) {
    co_return race_end(*end);
  }
  auto& outcome = std::get<1>(raced);
  if (!outcome) {
    co_return outcome.error();
  }
  // Without the hello check the read yields frames only.
  FirstFrame next = std::get<FirstFrame>(std::move(*outcome));
  if (context.activity) {
    context.activity->received_bytes.add(next.raw_bytes.size());
  }
  if (next.frame.message_type != wire(MessageType::TlsStartRequest)) {
    co_return co_await run(connection, std::make_unique<TcpSessionTransport>(std::move(start.stream)),
                           std::move(next.raw_bytes), flags);
  }
  if (!next.frame.payload.empty()) {
    co_return SessionError::rejected(ProtocolRejection::Framing);
  }
  // The client must wait for the answer before its first TLS byte.
  if (probe_one_byte(start.stream)) {
    co_return SessionError::rejected(ProtocolRejection::Framing);
  }
  co_return co_await upgrade(connection, std::move(start.stream), stop, flags);
}

asio::awaitable<SessionError> UpgradingTlsOfferIntake::upgrade(Connection& connection,
                                                               tcp::socket stream,
                                                               ConnectionStopWatch& stop,
                                                               const XkpFlags& flags) {
  const OpenNapListenerContext& context = connection.context;
  const std::shared_ptr<SSL_CTX> config = tls_acceptor_if_ready(context.open_nap_tls);
  if (!config) {
    const protocol::Frame unavailable{wire(MessageType::TlsUnavailable),
                                      protocol::SharedBytes::copy_of("1")};
    if (auto sent = co_await write_counted_frame(stream, unavailable, context); !sent) {
      co_return sent.error();
    }
    co_return co_await run(connection, std::make_unique<TcpSessionTransport>(std::move(stream)),
                           std::nullopt, flags);
  }
  const protocol::Frame go_ahead{wire(MessageType::TlsGoAhead), protocol::SharedBytes{}};
  if (auto sent = co_await write_counted_frame(stream, go_ahead, context); !sent) {
    co_return sent.error();
  }

  const auto handshake_failed = [&](const boost::system::error_code& error) {
    DiagnosticLine("KESTRUM_OPEN_NAP_TLS_HANDSHAKE_FAILED")
        .field("ip", connection.peer.address().to_string())
        .field("error", error.message())
        .emit();
    return SessionError::rejected(ProtocolRejection::Framing);
  };
  auto made = TlsSessionTransport::accept_on(std::move(stream), config.get());
  if (!made) {
    co_return handshake_failed(made.error());
  }
  std::unique_ptr<TlsSessionTransport> transport = std::move(*made);
  auto handshake = transport->handshake();
  auto raced = co_await race_stop(stop, time_left(connection.deadline), std::move(handshake));
  if (const auto* end = std::get_if<RaceEnd>(&raced)) {
    co_return race_end(*end);
  }
  if (const boost::system::error_code error = std::get<1>(raced)) {
    co_return handshake_failed(error);
  }
  co_return co_await run(connection, std::move(transport), std::nullopt, flags);
}

} // namespace

std::shared_ptr<TlsOfferIntake> make_tls_offer_intake(SessionServicesHandles services,
                                                      SessionRunner run_session) {
  return std::make_shared<UpgradingTlsOfferIntake>(std::move(services), std::move(run_session));
}

bool is_ipv4_client(const asio::ip::address& address) noexcept {
  return address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped());
}

bool probe_one_byte(tcp::socket& socket) {
  char byte = 0;
  std::size_t count = 0;
  boost::system::error_code error;
  return read_socket_now(socket, std::span<char>(&byte, 1), count, error) !=
         ReadProgress::WouldBlock;
}

} // namespace kestrum
