#include "intake/encrypted_stream_intake.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "core/saturating_duration.hpp"
#include "extension/xkp_session_flags.hpp"
#include "intake/stop_race.hpp"
#include "session/session_connection.hpp"
#include "transport/vqs1_handshake.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The prefix and client hello read, and the server hello written, by a handshake.
constexpr std::uint64_t kHandshakeBytesEachWay = kVqs1HelloBytes;

class Vqs1StreamIntake final : public EncryptedStreamIntake {
public:
  explicit Vqs1StreamIntake(SessionServicesHandles services) : services_(std::move(services)) {}

  asio::awaitable<SessionError> serve_encrypted_stream(EncryptedStreamStart start) override {
    const auto limit = start.context.login_timeout();
    const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), limit);
    auto handshake = vqs1_server_handshake(std::move(start.stream));
    auto raced = co_await race_stop(*start.shutdown_watch, limit, std::move(handshake));
    if (const auto* end = std::get_if<RaceEnd>(&raced)) {
      co_return SessionError::of(*end == RaceEnd::Stopped ? SessionError::Kind::Shutdown
                                                          : SessionError::Kind::LoginTimeout);
    }
    auto& outcome = std::get<1>(raced);
    if (!outcome) {
      DiagnosticLine("KESTRUM_VQS1_HANDSHAKE_FAILED")
          .field("ip", start.peer.address().to_string())
          .field("error", error_text(outcome.error()))
          .emit();
      co_return SessionError::rejected(ProtocolRejection::Framing);
    }
    if (start.context.activity) {
      start.context.activity->received_bytes.add(kHandshakeBytesEachWay);
      start.context.activity->transmitted_bytes.add(kHandshakeBytesEachWay);
    }
    SessionStart session{std::move(*outcome),
                         std::move(start.context),
                         services_,
                         std::nullopt,
                         in_session_negotiation_flags(),
                         deadline,
                         start.peer,
                         start.local,
                         std::move(start.shutdown_watch),
                         std::move(start.session_events),
                         LoginTurn{}};
    co_return co_await run_session_connection(std::move(session));
  }

private:
  SessionServicesHandles services_;
};

} // namespace

std::shared_ptr<EncryptedStreamIntake>
make_encrypted_stream_intake(const SessionServicesHandles& services) {
  return std::make_shared<Vqs1StreamIntake>(services);
}

} // namespace kestrum
