#include "connection_intakes.hpp"

#include <utility>


#include "protocol/message_type.hpp"
#include "open_nap_session.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Plain clients: the session driver over the plain stream.
class DriverSessionIntake final : public ClientSessionIntake {
public:
  explicit DriverSessionIntake(SessionServicesHandles services) : services_(std::move(services)) {}

  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    SessionStart session{std::move(start.stream),
                         std::move(start.context),
                         services_,
                         std::nullopt,
                         XkpFlags{},
                         std::nullopt,
                         start.peer,
                         start.local,
                         std::move(start.shutdown_watch),
                         std::move(start.session_events)};
    if (!start.replay.empty()) {
      session.replay_bytes = std::move(start.replay);
    }
    co_return co_await run_session_connection(std::move(session));
  }

private:
  SessionServicesHandles services_;
};

class ClosingTlsOfferIntake final : public TlsOfferIntake {
public:
  asio::awaitable<SessionError> open_nap_tls_handshake(TlsOfferStart) override {
    co_return SessionError::wrong_message_type(protocol::wire(protocol::MessageType::CapabilityOffer));
  }
};

class ClosingEncryptedStreamIntake final : public EncryptedStreamIntake {
public:
  asio::awaitable<SessionError> serve_encrypted_stream(EncryptedStreamStart) override {
    co_return SessionError::rejected(ProtocolRejection::Framing);
  }
};

} // namespace

ConnectionIntakes stand_in_connection_intakes() {
  return session_connection_intakes(SessionServicesHandles{});
}

ConnectionIntakes session_connection_intakes(SessionServicesHandles services) {
  return ConnectionIntakes{std::make_shared<DriverSessionIntake>(std::move(services)),
                           std::make_shared<ClosingTlsOfferIntake>(),
                           std::make_shared<ClosingEncryptedStreamIntake>()};
}

} // namespace kestrum
