#include "commands/service_user_messages.hpp"

#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

void push_frame(std::vector<protocol::SharedBytes>& frames,
                std::optional<protocol::SharedBytes> frame) {
  if (frame) {
    frames.push_back(std::move(*frame));
  }
}

[[nodiscard]] std::optional<protocol::SharedBytes>
msgserv_line_frame(ProtocolLanguage language, std::size_t max_payload, const NoticeTarget& target,
                   const MsgServMessage& message, MsgServListing listing, bool utf8) {
  std::string text;
  if (listing == MsgServListing::All) {
    const K status = message.unread ? K::MSGSERV_STATUS_UNREAD : K::MSGSERV_STATUS_READ;
    text = render_protocol_text(K::MSGSERV_READ_LINE, language,
                                {{"status", lookup_protocol_text(status, language).text()},
                                 {"date", message.date},
                                 {"time", message.time},
                                 {"sender", message.sender},
                                 {"body", message.body}});
  } else {
    text = render_protocol_text(K::MSGSERV_READ_NEW_LINE, language,
                                {{"date", message.date},
                                 {"time", message.time},
                                 {"sender", message.sender},
                                 {"body", message.body}});
  }
  return encode_sender_notice(max_payload, target, lossy_payload(text, utf8), utf8);
}

} // namespace

std::vector<protocol::SharedBytes> msgserv_list_frames(const SessionRuntime& runtime,
                                                       const SessionHandle& handle,
                                                       const NoticeTarget& target,
                                                       MsgServListing listing, bool utf8) {
  std::vector<protocol::SharedBytes> frames;
  if (!runtime.msgserv_store) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED no-database").emit();
    return frames;
  }
  if (!runtime.registry) {
    return frames;
  }
  const std::optional<SessionSnapshot> session = runtime.registry->snapshot_by_session(handle);
  if (!session) {
    return frames;
  }
  auto messages =
      runtime.msgserv_store->list_messages(encoding::unicode_lowercase(session->identity.name),
                                          listing != MsgServListing::All);
  if (!messages) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED list").emit();
    return frames;
  }
  std::vector<std::int64_t> now_read;
  for (const MsgServMessage& message : *messages) {
    std::optional<protocol::SharedBytes> frame =
        listing == MsgServListing::Delivered
            ? msgserv_delivery_frame(runtime.language, runtime.max_payload, message, utf8)
            : msgserv_line_frame(runtime.language, runtime.max_payload, target, message, listing,
                                 utf8);
    if (!frame) {
      continue;
    }
    frames.push_back(std::move(*frame));
    if (message.unread) {
      now_read.push_back(message.id);
    }
  }
  if (!now_read.empty() && !runtime.msgserv_store->mark_read(now_read)) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED mark-read").emit();
  }
  return frames;
}

void deliver_unread_msgserv_at_login(const SessionRuntime& runtime, const SessionHandle& handle) {
  if (!runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load() ||
      !runtime.msgserv_store || !runtime.registry) {
    return;
  }
  const std::optional<SessionSnapshot> session = runtime.registry->snapshot_by_session(handle);
  if (!session) {
    return;
  }
  auto messages = runtime.msgserv_store->list_messages(
      encoding::unicode_lowercase(session->identity.name), true);
  if (!messages) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED login-list").emit();
    return;
  }
  const bool utf8 = session->identity.text_encoding == 1;
  OutboxMessage delivery;
  std::vector<std::int64_t> delivered;
  for (const MsgServMessage& message : *messages) {
    if (auto frame = msgserv_delivery_frame(runtime.language, runtime.max_payload, message, utf8)) {
      delivery.frames.push_back(std::move(*frame));
      delivered.push_back(message.id);
    }
  }
  if (delivery.frames.empty()) {
    return;
  }
  if (try_send_within_byte_budget(session->outbox, std::move(delivery)).status !=
      OutboxSendStatus::Sent) {
    return;
  }
  if (!runtime.msgserv_store->mark_read(delivered)) {
    DiagnosticLine("KESTRUM_MSGSERV_DEGRADED login-mark-read").emit();
  }
}

bool unread_msgserv_may_wait(const SessionRuntime& runtime) noexcept {
  return runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load() &&
         runtime.msgserv_store && runtime.registry && runtime.msgserv_store->may_hold_unread();
}

std::optional<protocol::SharedBytes> msgserv_delivery_frame(ProtocolLanguage language,
                                                            std::size_t max_payload,
                                                            const MsgServMessage& message,
                                                            bool utf8) {
  const std::string text = render_protocol_text(
      K::MSGSERV_DELIVERY_LINE, language,
      {{"date", message.date}, {"time", message.time}, {"body", message.body}});
  auto sender = protocol::encode_session_text_strict(utf8, message.sender);
  if (!sender) {
    return std::nullopt;
  }
  auto frame = protocol::encode_private_message(*sender, lossy_payload(text, utf8), max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

std::vector<protocol::SharedBytes>
ghost_list_row_frames(ProtocolLanguage language, std::size_t max_payload,
                      std::string_view user_name, std::string_view server_name,
                      const std::optional<NoticeTarget>& target, bool utf8) {
  std::vector<protocol::SharedBytes> frames;
  if (target) {
    const std::string text = render_protocol_text(
        K::GHOST_LIST_ROW, language, {{"username", user_name}, {"server", server_name}});
    push_frame(frames, encode_sender_notice(max_payload, *target, lossy_payload(text, utf8), utf8));
    return frames;
  }
  std::string text(user_name);
  text += ' ';
  text += server_name;
  auto bytes = protocol::encode_session_text_strict(utf8, text);
  if (!bytes) {
    return frames;
  }
  if (auto frame = protocol::encode_error_message(*bytes, max_payload)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

} // namespace kestrum
