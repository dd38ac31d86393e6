#pragma once

// OpenNapListenerContext: the environment of one client connection (frame limits, the
// login timeout, the outbox limit, the shared counters and switches, the intakes that
// take a connection once its first frame is routed). A plain value whose handles are
// shared: a copy shares every counter, switch and service with its original and costs a
// few reference-count increments. The service start builds one; the listener
// (open_nap_listener.hpp) copies it per binding and per accepted connection.
//
// Absent optional handles (a null pointer, an empty optional) mean: no traffic
// counting, the raw encrypted-stream hello not recognised, no TLS upgrade, no database
// for sessions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/async_semaphore.hpp"
#include "observability/counters.hpp"
#include "persistence/database/database.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct InlineEventLane; // runtime/inline_event_lane.hpp

struct ConnectionIntakes;
struct OpenNapTlsRuntime;

// Why a listener context cannot be built, checked in this order. A struct with a `kind`;
// FrameBoundAboveBuffer carries the two values compared.
//   FrameLimits            the payload and buffer bounds fail the frame decoder's check
//                          (payload 65536 or more, or buffer below payload + 4)
//   ZeroFrameBound         the frame bound (the read buffer) is 0
//   FrameBoundAboveBuffer  the frame bound is larger than the buffer bound
//   FrameBoundTooLarge     the frame bound is 65540 or more (a 65535-byte payload with
//                          its 4-byte header is the largest frame)
//   ZeroLoginTimeout       the login timeout is zero
struct ListenerConfigError {
  enum class Kind : std::uint8_t {
    FrameLimits,
    ZeroFrameBound,
    FrameBoundAboveBuffer,
    FrameBoundTooLarge,
    ZeroLoginTimeout,
  };
  Kind kind = Kind::FrameLimits;
  std::uint64_t frame_bound = 0;  // FrameBoundAboveBuffer
  std::uint64_t buffer_bound = 0; // FrameBoundAboveBuffer

  friend bool operator==(const ListenerConfigError&, const ListenerConfigError&) = default;
};

// A short English text per kind; FrameBoundAboveBuffer names both values.
[[nodiscard]] std::string error_text(const ListenerConfigError& error);
// The kind's name; FrameBoundAboveBuffer as "FrameBoundAboveBuffer(<frame>, <buffer>)".
[[nodiscard]] std::string error_debug(const ListenerConfigError& error);

struct OpenNapListenerContext {
  // The login timeout in milliseconds, shared live: a change made through any copy is
  // seen by the next timed step of every connection.
  std::shared_ptr<std::atomic<std::uint64_t>> login_timeout_ms;
  std::uint64_t session_outbox_limit = 0; // byte limit of each client session's outbox
  std::uint64_t max_payload = 0;          // largest frame payload accepted or encoded
  std::uint64_t max_buffered_bytes = 0;   // bound of the frame decoder's buffer
  std::uint64_t read_buffer_bytes = 0;    // a session's initial read buffer
  std::optional<Database> database;
  // The service's activity counters: the transports add the bytes they read and write.
  std::shared_ptr<ActivityHistory> activity;
  // The TLS switch: while it holds true the first-frame read recognises the raw
  // encrypted-stream hello.
  std::shared_ptr<std::atomic<bool>> raw_hello_enabled;
  // What the TLS upgrade runs with (open_nap_tls_runtime.hpp); null when the start could
  // not build it, and the upgrade is then answered as unavailable.
  std::shared_ptr<const OpenNapTlsRuntime> open_nap_tls;
  // Where routed connections go (connection_intakes.hpp). Null in a new context; the
  // service start sets the real intakes, and a listener given none uses the stand-ins
  // (intake/session_intakes.hpp), so it is never null once a connection is routed.
  std::shared_ptr<const ConnectionIntakes> intakes;
  // The inline lane of the listener on the connection's event loop (inline_event_lane.hpp):
  // logged-in sessions run private messages and plain channel text themselves while its
  // slot has a free permit. Null: every event is handed to the executor.
  std::shared_ptr<const InlineEventLane> inline_events;

  // A context with the given limits, `session_outbox_limit` = `max_buffered_bytes`, and
  // every optional member absent (the intakes too); `read_buffer_bytes` is the frame
  // bound. The first failing check of ListenerConfigError otherwise. A timeout below
  // one millisecond is stored as 0 ms.
  [[nodiscard]] static std::expected<OpenNapListenerContext, ListenerConfigError>
  create(std::uint64_t max_payload, std::uint64_t max_buffered_bytes,
         std::uint64_t read_buffer_bytes, SettingsDuration login_timeout);

  // The current login timeout.
  [[nodiscard]] std::chrono::milliseconds login_timeout() const noexcept;
};

// Milliseconds of a settings duration (seconds x 1000 + nanoseconds / 1e6), saturating.
[[nodiscard]] std::uint64_t saturating_millis(SettingsDuration duration) noexcept;

// Subtracts one from a task counter, leaving 0 at 0.
void decrement_task_count(std::atomic<std::uint64_t>& count) noexcept;

} // namespace kestrum
