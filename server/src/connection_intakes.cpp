#include "connection_intakes.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/message_type.hpp"
#include "stop_race.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Reads and drops whatever the peer sends until it closes or the read fails.
asio::awaitable<SessionError> drain_until_closed(asio::ip::tcp::socket& stream) {
  std::array<char, 512> scratch{};
  for (;;) {
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (error == asio::error::eof) {
      co_return SessionError::of(SessionError::Kind::PeerClosed);
    }
    if (error) {
      co_return SessionError::of(SessionError::Kind::Io);
    }
  }
}

class HeldLoginIntake final : public ClientSessionIntake {
public:
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    auto drain = drain_until_closed(start.stream);
    auto raced =
        co_await race_stop(*start.shutdown_watch, start.context.login_timeout(), std::move(drain));
    if (const auto* end = std::get_if<RaceEnd>(&raced)) {
      co_return SessionError::of(*end == RaceEnd::Stopped ? SessionError::Kind::Shutdown
                                                          : SessionError::Kind::LoginTimeout);
    }
    co_return std::get<1>(raced);
  }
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
  return ConnectionIntakes{std::make_shared<HeldLoginIntake>(),
                           std::make_shared<ClosingTlsOfferIntake>(),
                           std::make_shared<ClosingEncryptedStreamIntake>()};
}

} // namespace kestrum
