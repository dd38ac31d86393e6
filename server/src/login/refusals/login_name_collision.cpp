#include "login/refusals/login_name_collision.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

// The warning for one terminal: the empty notice when it takes no warning text, else the
// text as a message 404 in its code page; none when the text does not fit that code
// page or a frame.
std::optional<protocol::SharedBytes> warning_for(const SessionSnapshot& terminal,
                                                 const SessionRuntime& runtime,
                                                 std::string_view client,
                                                 std::string_view address) {
  if ((terminal.identity.mode_mask & protocol::kUserModeSamenic) != 0) {
    return protocol::encode_empty_frame(protocol::wire(protocol::MessageType::NickInUseAttempt));
  }
  const std::optional<std::string> encoded = render_duplicate_login_attempt(
      runtime.language, client, address, terminal.identity.text_encoding != 0);
  if (!encoded) {
    return std::nullopt;
  }
  auto frame = protocol::encode_error_message(*encoded, runtime.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

} // namespace

boost::asio::awaitable<void> notify_nickname_holder(const SessionRuntime& runtime,
                                                    std::string_view holder_nickname,
                                                    std::string_view client,
                                                    const IpAddress& address) {
  if (!runtime.registry) {
    co_return;
  }
  const std::vector<SessionSnapshot> terminals =
      runtime.registry->snapshots_by_username(nick_key(holder_nickname));
  if (terminals.empty()) {
    co_return;
  }
  const std::string address_text = ip_address_text(address);
  for (const SessionSnapshot& terminal : terminals) {
    std::optional<protocol::SharedBytes> frame = warning_for(terminal, runtime, client, address_text);
    if (!frame) {
      continue;
    }
    OutboxMessage message;
    message.frames.push_back(std::move(*frame));
    (void)try_send_within_byte_budget(terminal.outbox, std::move(message));
  }
}

} // namespace kestrum
