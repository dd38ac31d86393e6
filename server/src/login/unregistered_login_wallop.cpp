/*
 * Renders one text about a refused login, queues it for the local operators and then hands the
 * same text to the link side. The build step comes first and decides the rest: without a text that
 * frames in both encodings, neither delivery is tried. Forwarding may suspend, so it comes after
 * the local delivery, and the returned counts cover the local recipients alone.
 */
#include "login/unregistered_login_wallop.hpp"

#include <utility>
#include <vector>

#include "delivery/notice_fan_out.hpp"
#include "links/link_runtime.hpp"
#include "protocol/notice.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using K = ProtocolTextKey;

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
  // The same text differs in length between the encodings: a full-width kana takes two bytes in
  // CP932 and three in UTF-8, so 100 of them need 200 or 300 bytes. Checking both here lets one
  // text serve every recipient, whichever encoding it uses.
  for (const bool utf8 : {false, true}) {
    if (!protocol::encode_error_message(protocol::encode_session_text(utf8, text), max_payload)) {
      return std::nullopt;
    }
  }
  return text;
}

namespace {

void deliver_unregistered_wallop(const SessionRuntime& runtime, const std::string& text,
                                 UnregisteredWallopCounts& counts) {
  const std::vector<SessionRecipient> recipients = runtime.registry->wallop_recipients();
  // Proven to frame in both code pages above.
  const auto delivered = fan_out_notice(recipients, text, runtime.max_payload);
  // Without a result the counts keep their zeros, and the caller returns them as they are.
  if (delivered) {
    counts.sent = delivered->queued;
    counts.full = delivered->full;
    counts.closed = delivered->closed;
  }
}

// The hook does not keep the forwarder alive, so it is upgraded under its mutex to an owning
// pointer. The lock ends with this function and is not held across the caller's co_await, while
// the returned pointer keeps the forwarder alive until the forwarding is done.
std::shared_ptr<UnregisteredWallopForwarder> upgraded_wallop_forwarder(const SessionRuntime& runtime) {
  if (!runtime.unregistered_wallop_forwarder) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.unregistered_wallop_forwarder->mutex);
  return runtime.unregistered_wallop_forwarder->hook.lock();
}

} // namespace

// The runtime is held by reference and must outlive the coroutine; the attempt is taken by value
// and lives in the coroutine's frame.
boost::asio::awaitable<std::optional<UnregisteredWallopCounts>>
unregistered_login_wallop(const SessionRuntime& runtime, UnregisteredLoginAttempt attempt) {
  const std::optional<std::string> text =
      build_unregistered_login_wallop(runtime.language, runtime.max_payload, attempt);
  if (!text) {
    co_return std::nullopt;
  }
  UnregisteredWallopCounts counts;
  // A runtime without a registry still forwards to the linked servers and answers zero counts, not
  // none.
  if (runtime.registry) {
    deliver_unregistered_wallop(runtime, *text, counts);
  }
  // The linked servers hear of it through the forwarder the link side installed, if any.
  std::shared_ptr<UnregisteredWallopForwarder> forwarder = upgraded_wallop_forwarder(runtime);
  if (forwarder) {
    std::string notice = *text;
    co_await forwarder->forward_unregistered_login_wallop(std::move(notice), runtime.max_payload);
  }
  co_return counts;
}

} // namespace kestrum
