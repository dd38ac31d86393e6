#include "intake/session_intakes.hpp"

#include <utility>

#include "extension/xkp_session_flags.hpp"
#include "intake/encrypted_stream_intake.hpp"
#include "intake/tls_offer_intake.hpp"
#include "protocol/frames/message_type.hpp"
#include "session/session_connection.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Plain clients: the session driver over the plain stream.
class DriverSessionIntake final : public ClientSessionIntake {
public:
  explicit DriverSessionIntake(SessionServicesHandles services) : services_(std::move(services)) {}

  // Not a coroutine: the session's own coroutine takes the start over, so no frame of
  // this call lives on beside it for the session's whole life.
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    SessionStart session{std::make_unique<TcpSessionTransport>(std::move(start.stream)),
                         std::move(start.context),
                         services_,
                         std::nullopt,
                         in_session_negotiation_flags(),
                         std::nullopt,
                         start.peer,
                         start.local,
                         std::move(start.shutdown_watch),
                         std::move(start.session_events),
                         LoginTurn{}};
    if (!start.replay.empty()) {
      session.replay_bytes = std::move(start.replay);
    }
    return run_session_connection(std::move(session));
  }

private:
  SessionServicesHandles services_;
};

} // namespace

ConnectionIntakes stand_in_connection_intakes() {
  return session_connection_intakes(SessionServicesHandles{});
}

ConnectionIntakes session_connection_intakes(SessionServicesHandles services) {
  auto tls_offers = make_tls_offer_intake(services);
  auto encrypted_streams = make_encrypted_stream_intake(services);
  return ConnectionIntakes{std::make_shared<DriverSessionIntake>(std::move(services)),
                           std::move(tls_offers),
                           std::move(encrypted_streams)};
}

} // namespace kestrum
