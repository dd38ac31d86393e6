#pragma once

// The texts the administration's live views send: WebSocket frames of the events socket
// and server-sent events of the log stream. Pure and thread-safe; the socket and the
// stream that send them live in admin/live/.
//
// A frame is {"type":<kind>,"data":<payload>} with no whitespace added; the kind is
// written as a JSON string and the payload, already JSON text, is inserted byte for
// byte (never re-encoded).
//
// An item of the operation-log stream becomes: a snapshot, frame "log_snapshot" / event
// "log_snapshot"; a live entry, frame "log" / event "log" with the entry's id as the
// event id when it has one; anything else (the stream's keep-alive tick), no frame and
// the comment line ": heartbeat".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

enum class AdminLogItemKind : std::uint8_t { Snapshot, Entry, Tick };

struct AdminLogItem {
  AdminLogItemKind kind = AdminLogItemKind::Tick;
  std::string json;              // the item's JSON text (snapshot and entry)
  std::optional<std::string> id; // an entry's identifier
};

// The streams an events socket reports as unavailable.
enum class AdminEventStream : std::uint8_t { Metrics = 0, Log = 1, Channel = 2 };

[[nodiscard]] std::string frame_text(std::string_view kind, std::string_view payload);
[[nodiscard]] std::optional<std::string> log_frame_text(const AdminLogItem& item);
// {"type":"unavailable","data":{"error":<message>,"stream":"metrics"|"log"|"channel"}}
[[nodiscard]] std::string unavailable_frame_text(AdminEventStream stream, std::string_view message);

// The keep-alive of the live streams, a comment with its blank line.
inline constexpr std::string_view kHeartbeatComment = ": heartbeat\n\n";

// The server-sent "metrics" event: `id` (epoch:sequence), a retry of 2000 ms, `json`.
[[nodiscard]] std::string metrics_stream_event(std::string_view id, std::string_view json);

// The server-sent event of a log-stream item, with its blank line (a data text holding
// line feeds is written as several "data:" lines).
[[nodiscard]] std::string log_stream_event(const AdminLogItem& item);

} // namespace kestrum
