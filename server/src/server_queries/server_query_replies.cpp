#include "server_queries/server_query_replies.hpp"

#include <utility>

#include "core/text_trim.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::optional<QueryRequester> query_requester(const SessionRuntime& runtime,
                                              const SessionEvent& event) {
  std::optional<SessionSnapshot> snapshot = event_sender_snapshot(runtime, event);
  if (!snapshot) {
    return std::nullopt;
  }
  return QueryRequester{std::move(*snapshot), notice_route(event), event.utf8};
}

std::expected<QueryRequester, EventCompletion> present_requester(const SessionRuntime& runtime,
                                                                 SessionEvent& event,
                                                                 GoneRequester gone) {
  std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    return std::unexpected(gone == GoneRequester::NoAnswer ? drop_reply(event)
                                                           : complete_with_frames(event, {}));
  }
  return std::move(*requester);
}

EventCompletion drop_reply(SessionEvent& event) noexcept {
  event.reply = std::monostate{};
  return EventCompletion::RuntimeFailure;
}

std::string_view event_payload(const SessionEvent& event) noexcept {
  const protocol::Frame* frame = event_frame(event);
  return frame == nullptr ? std::string_view{} : frame->payload.view();
}

void add_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
              const QueryRequester& requester, std::string_view code_page_text, bool quiet) {
  for (protocol::SharedBytes& frame : build_notice_frames(runtime.max_payload, quiet, requester.route,
                                                          code_page_text, requester.utf8)) {
    frames.push_back(std::move(frame));
  }
}

bool add_strict_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
                     const QueryRequester& requester, std::string_view text, bool quiet) {
  const auto encoded = protocol::encode_session_text_strict(requester.utf8, text);
  if (!encoded) {
    return false;
  }
  add_line(runtime, frames, requester, *encoded, quiet);
  return true;
}

void add_lossy_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
                    const QueryRequester& requester, std::string_view text, bool quiet) {
  add_line(runtime, frames, requester, protocol::encode_session_text(requester.utf8, text), quiet);
}

SessionReplyBlocks permission_denied_reply(const SessionRuntime& runtime,
                                           const QueryRequester& requester) {
  SessionReplyBlocks frames;
  add_lossy_line(runtime, frames, requester,
                 query_text(runtime, ProtocolTextKey::PERMISSION_DENIED_BODY), requester.quiet());
  return frames;
}

namespace {

// The length of the UTF-8 character at the start of `rest` and whether it is white
// space; a byte that starts no valid sequence is one character that is not.
std::pair<std::size_t, bool> next_character(std::string_view rest) noexcept {
  const auto lead = static_cast<unsigned char>(rest.front());
  std::size_t length = 1;
  char32_t code_point = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    code_point = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = lead < 0xF0 ? 3 : 1;
    code_point = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    code_point = lead & 0x1FU;
  }
  if (length == 1 || rest.size() < length) {
    return {1, lead < 0x80 && is_unicode_white_space(lead)};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(rest[i]);
    if ((next & 0xC0U) != 0x80U) {
      return {1, false};
    }
    code_point = (code_point << 6U) | (next & 0x3FU);
  }
  return {length, is_unicode_white_space(code_point)};
}

} // namespace

std::vector<std::string> split_unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  while (!text.empty()) {
    const auto [length, white] = next_character(text);
    if (white) {
      if (!current.empty()) {
        words.push_back(std::move(current));
        current.clear();
      }
    } else {
      current.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (!current.empty()) {
    words.push_back(std::move(current));
  }
  return words;
}

std::string query_text(const SessionRuntime& runtime, ProtocolTextKey key) {
  return std::string(lookup_protocol_text(key, runtime.language).text());
}

} // namespace kestrum
