#include "session/xkp_takeover.hpp"

#include <optional>
#include <string>
#include <utility>

#include <openssl/rand.h>

#include "core/diagnostic_line.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share_text.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_share_hashes.hpp"
#include "session/session_waits.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_takeover_claim.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The answer when the share cannot be reached.
constexpr std::uint16_t kTakeoverUnavailable = 4;

std::optional<ShareToken> draw_takeover_token() {
  ShareToken token{};
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
    return std::nullopt;
  }
  return token;
}

boost::asio::awaitable<SessionStep> write_xkp_frame(OpenNapSession& session, std::uint16_t type,
                                                    std::string_view payload) {
  auto encoded = protocol::encode_frame(type, payload, session.max_payload());
  if (!encoded) {
    co_return close_code(SessionError::rejected(ProtocolRejection::Framing));
  }
  co_return co_await write_session_frames(session.output, encoded->view());
}

} // namespace

boost::asio::awaitable<SessionStep> send_xkp_takeover_token(OpenNapSession& session) {
  if (!session.xkp.accepts(XkpAccept::ShareTakeover)) {
    co_return SessionStep::Continue;
  }
  ShareSessionHandle* shares = share_state_if_storage_healthy(session);
  if (shares == nullptr) {
    co_return SessionStep::Continue;
  }
  auto issued = co_await await_while_serving(session, issue_takeover_token(*shares, draw_takeover_token()));
  if (!issued) {
    co_return issued.error();
  }
  if (!*issued) {
    session_line("KESTRUM_XKP_SHARE_TAKEOVER_TOKEN_FAILED", session)
        .field("error_id", issued->error())
        .emit();
    co_return SessionStep::Continue;
  }
  co_return co_await write_xkp_frame(session, wire(MessageType::XkpTakeoverToken),
                                     protocol::format_token_hex(**issued));
}

boost::asio::awaitable<SessionStep> answer_xkp_takeover(OpenNapSession& session,
                                                       std::string_view payload) {
  protocol::ExtensionResult answer = protocol::ExtensionFailure{kTakeoverUnavailable};
  if (ShareSessionHandle* shares = share_state_if_storage_healthy(session)) {
    auto claimed = co_await await_while_serving(session, run_takeover_claim(make_takeover_claim(*shares, payload)));
    if (!claimed) {
      co_return claimed.error();
    }
    if (!*claimed) {
      session_line("KESTRUM_XKP_SHARE_TAKEOVER_FAILED", session)
          .field("error_id", share_error_id(claimed->error()))
          .emit();
    } else if (const auto* listing = std::get_if<ShareListing>(&**claimed)) {
      answer = protocol::ExtensionSuccess{static_cast<std::uint64_t>(listing->files),
                                          static_cast<std::uint64_t>(listing->bytes),
                                          static_cast<std::uint64_t>(listing->fingerprint)};
    } else {
      answer = protocol::ExtensionFailure{static_cast<std::uint16_t>(std::get<ShareClaimRefusal>(**claimed))};
    }
  }
  co_return co_await write_xkp_frame(session, wire(MessageType::XkpTakeoverAnswer),
                                     protocol::format_extension_result(answer));
}

} // namespace kestrum
