#pragma once

// Diagnostic lines: one line per event on the standard error stream, made of an
// upper-case event name and space-separated key=value fields, with no level word and
// no time stamp, e.g. "KESTRUM_LINK_SEARCH_DEGRADED error_id=dispatch-queue-full".
//
// All diagnostic output goes through this one writer. Each line reaches the sink in a
// single write, so lines from different threads never interleave. Values are written
// as given except that control characters (and DEL) are escaped as \xHH, so a value can
// never split a line or forge another event. Thread-safe.
//
// Usage:
//   DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_DEGRADED").field("stage", stage)
//       .field("busy", 1).emit();

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrum {

class DiagnosticLine {
public:
  explicit DiagnosticLine(std::string_view event);
  // A line's room is kept by its thread for the next line, so a line costs no allocation
  // once its thread has written one.
  ~DiagnosticLine();
  DiagnosticLine(const DiagnosticLine&) = default;
  DiagnosticLine(DiagnosticLine&&) noexcept = default;
  DiagnosticLine& operator=(const DiagnosticLine&) = default;
  DiagnosticLine& operator=(DiagnosticLine&&) noexcept = default;

  DiagnosticLine& field(std::string_view key, std::string_view value);
  DiagnosticLine& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  DiagnosticLine& field(std::string_view key, const std::string& value) {
    return field(key, std::string_view(value));
  }
  template <std::integral N>
    requires(!std::same_as<N, bool> && !std::same_as<N, char>)
  DiagnosticLine& field(std::string_view key, N value) {
    return raw_field(key, fmt::format_int(value).str());
  }

  // The line as it will be written, without the line end.
  [[nodiscard]] const std::string& text() const noexcept { return line_; }
  // Writes the line and a line feed to the current sink, behind the lines still held
  // by emit_later().
  void emit() const;
  // Writes the line off the caller's path: on a thread that has a flush scheduler (an
  // event loop's thread, install_later_line_flush), the line is held, with those of
  // every thread, until the flush it scheduled runs, any thread's next emit(), or the
  // process's exit, whichever comes first; elsewhere it is written at once. Held or not,
  // lines reach the sink in the order they were emitted.
  void emit_later() const;

private:
  DiagnosticLine& raw_field(std::string_view key, std::string_view value);
  std::string line_;
};

// How held lines get written soon: when emit_later() on the calling thread holds the
// first line since the last flush, it calls `schedule(context)`, which must make a
// thread call flush_later_lines() shortly (an event loop posts it behind the handlers
// queued). Set for the calling thread only; a null `schedule` makes emit_later() on it
// write at once.
using LaterLineFlushScheduler = void (*)(void* context);
void install_later_line_flush(LaterLineFlushScheduler schedule, void* context);
// Writes the held lines, in order; nothing when none are held. An event loop's thread
// calls it when its loop ends, so no line waits for a flush that will not run.
void flush_later_lines();

// Appends `value` to `out` with control characters escaped as \xHH.
void append_escaped_value(std::string& out, std::string_view value);

// Where lines go: by default the process's standard error (fd 2). Tests install a
// capturing sink for their scope; the sink receives each whole line with its "\n".
using DiagnosticSink = std::function<void(std::string_view line)>;

class ScopedDiagnosticSink {
public:
  explicit ScopedDiagnosticSink(DiagnosticSink sink);
  ~ScopedDiagnosticSink();
  ScopedDiagnosticSink(const ScopedDiagnosticSink&) = delete;
  ScopedDiagnosticSink& operator=(const ScopedDiagnosticSink&) = delete;

private:
  DiagnosticSink previous_;
};

} // namespace kestrum
