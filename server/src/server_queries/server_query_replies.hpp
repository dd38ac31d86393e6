#pragma once

// What the server query and control events share: who asks (the requester's snapshot,
// its quiet flag and the route its frame note names), and the lines they answer with. A
// line goes out as a notice on the route, or as a 404 without one
// (build_notice_frames); texts are rendered in the runtime's protocol language.
//
// Pure apart from reading the registry; thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_level.hpp"
#include "registry/session_record.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

struct SessionRuntime;

// The requester of a query: its snapshot, and how lines reach it.
struct QueryRequester {
  SessionSnapshot snapshot;
  std::optional<NoticeTarget> route;
  bool utf8 = false;

  [[nodiscard]] bool quiet() const noexcept { return snapshot.identity.error_notice_off; }
  [[nodiscard]] UserLevel level() const noexcept { return snapshot.identity.level; }
  [[nodiscard]] bool at_least(UserLevel minimum) const noexcept {
    return kestrum::at_least(level(), minimum);
  }
  [[nodiscard]] const std::string& name() const noexcept { return snapshot.identity.name; }
};

// The requester of `event`; none when the event names no session or the session is gone.
[[nodiscard]] std::optional<QueryRequester> query_requester(const SessionRuntime& runtime,
                                                            const SessionEvent& event);

// What a kind answers a requester that is gone: the empty list, or nothing at all.
enum class GoneRequester : std::uint8_t { EmptyAnswer, NoAnswer };

// The requester of `event` when it is there. Otherwise the event is answered here as
// `gone` says (NoAnswer drops the reply: RuntimeFailure) and the error is its
// completion. (The executor has refused a requester below the level of the kind's row
// before: dispatch/level_gate.hpp.)
[[nodiscard]] std::expected<QueryRequester, EventCompletion>
present_requester(const SessionRuntime& runtime, SessionEvent& event, GoneRequester gone);

// Drops the event's reply unsent (the requester's session then ends with Io) and gives
// RuntimeFailure: the exit of the kinds that cannot answer.
[[nodiscard]] EventCompletion drop_reply(SessionEvent& event) noexcept;

// The payload of the frame the event carries (empty without one).
[[nodiscard]] std::string_view event_payload(const SessionEvent& event) noexcept;

// Appends the frames of one line (already in the requester's code page) as
// build_notice_frames makes them, with `quiet` as the quiet flag.
void add_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
              const QueryRequester& requester, std::string_view code_page_text, bool quiet);
// The same for a UTF-8 line written strictly in the code page; false (nothing appended)
// when a character has no form there.
[[nodiscard]] bool add_strict_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
                                   const QueryRequester& requester, std::string_view text,
                                   bool quiet);
// The same written lossily ('?' for what the code page cannot hold).
void add_lossy_line(const SessionRuntime& runtime, SessionReplyBlocks& frames,
                    const QueryRequester& requester, std::string_view text, bool quiet);

// PERMISSION_DENIED_BODY as a line, with the requester's quiet flag.
[[nodiscard]] SessionReplyBlocks permission_denied_reply(const SessionRuntime& runtime,
                                                         const QueryRequester& requester);

// The words of `text` (UTF-8) split at runs of Unicode white space, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_unicode_words(std::string_view text);

// A protocol text without placeholders in the runtime's language.
[[nodiscard]] std::string query_text(const SessionRuntime& runtime, ProtocolTextKey key);

} // namespace kestrum
