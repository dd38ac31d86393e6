#include "login/unregistered_login_wallop.hpp"

#include <utility>
#include <vector>

#include "protocol/notice.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

// Hands `frame` to each recipient of one code page, counting how it went. A recipient
// whose outbox refused the frame is told to close (back-pressure), as any delivery does.
void deliver_to(const std::vector<const SessionRecipient*>& recipients,
                const protocol::SharedBytes& frame, UnregisteredWallopCounts& counts) {
  for (const SessionRecipient* recipient : recipients) {
    OutboxMessage message;
    message.frames.push_back(frame);
    switch (try_send_within_byte_budget(recipient->outbox, std::move(message)).status) {
    case OutboxSendStatus::Sent: ++counts.sent; break;
    case OutboxSendStatus::Full:
      ++counts.full;
      recipient->control.raise();
      break;
    case OutboxSendStatus::Closed:
      ++counts.closed;
      recipient->control.raise();
      break;
    }
  }
}

} // namespace

std::optional<std::string> build_unregistered_login_wallop(ProtocolLanguage language,
                                                           std::size_t max_payload,
                                                           const UnregisteredLoginAttempt& attempt) {
  std::string client_info = attempt.client;
  if (attempt.client_version) {
    client_info.append(" ").append(*attempt.client_version);
  }
  const std::string source_ip = ip_address_text(attempt.source_ip);
  const std::string reason(lookup_protocol_text(K::UNREGISTERED_AUTH_REJECTION, language).text());
  std::string text = render_protocol_text(K::UNREGISTERED_LOGIN_WALLOP, language,
                                          {{"origin_server", attempt.origin_server},
                                           {"username", attempt.username},
                                           {"source_ip", source_ip},
                                           {"client_info", client_info},
                                           {"localized_reason", reason}});
  for (const bool utf8 : {false, true}) {
    if (!protocol::encode_error_message(protocol::encode_session_text(utf8, text), max_payload)) {
      return std::nullopt;
    }
  }
  return text;
}

boost::asio::awaitable<std::optional<UnregisteredWallopCounts>>
unregistered_login_wallop(const SessionRuntime& runtime, UnregisteredLoginAttempt attempt) {
  const std::optional<std::string> text =
      build_unregistered_login_wallop(runtime.language, runtime.max_payload, attempt);
  if (!text) {
    co_return std::nullopt;
  }
  UnregisteredWallopCounts counts;
  if (!runtime.registry) {
    co_return counts;
  }
  const std::vector<SessionRecipient> recipients = runtime.registry->wallop_recipients();
  std::vector<const SessionRecipient*> by_encoding[2];
  for (const SessionRecipient& recipient : recipients) {
    by_encoding[recipient.identity.text_encoding != 0 ? 1 : 0].push_back(&recipient);
  }
  for (const bool utf8 : {false, true}) {
    const auto& group = by_encoding[utf8 ? 1 : 0];
    if (group.empty()) {
      continue;
    }
    // Proven to frame in both code pages above.
    auto frame = protocol::encode_error_message(protocol::encode_session_text(utf8, *text),
                                                runtime.max_payload);
    if (frame) {
      deliver_to(group, *frame, counts);
    }
  }
  co_return counts;
}

} // namespace kestrum
