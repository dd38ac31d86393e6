#pragma once

// Identifiers of client sessions: SessionId names one connection for its whole life;
// SessionHandle names one registry entry of it (the id plus the generation the session
// registry issued when it reserved the entry).
//
// Both are plain values: copying one grants nothing, and an operation given a handle
// whose generation is not the entry's treats the entry as absent. Pure and thread-safe.
//
// Text form of a SessionId: the 36-character hyphenated UUID text, lower-case hex digits
// in groups of 8-4-4-4-12 ("0123abcd-...-..."); the debugging form is "SessionId(" + the
// text + ")".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

struct SessionId {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const SessionId&, const SessionId&) = default;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};

inline constexpr std::size_t kSessionIdTextLength = 36;

// The 36-character text form.
[[nodiscard]] std::string session_id_text(const SessionId& id);
// Appends the text form to `out` (used to build keys without a temporary).
void append_session_id_text(std::string& out, const SessionId& id);
// The id whose text form is exactly `text` (lower-case hex digits and the four hyphens in
// their places), or none.
[[nodiscard]] std::optional<SessionId> parse_session_id_text(std::string_view text) noexcept;

struct SessionHandle {
  SessionId id;
  std::uint64_t generation = 0;

  // Equal when both parts are. The generation, which the registry issues once per entry,
  // tells nearly every other handle apart at one compare, so it goes before the id's
  // sixteen bytes: a channel line looks its sender up among hundreds of members.
  friend bool operator==(const SessionHandle& a, const SessionHandle& b) noexcept {
    return a.generation == b.generation && a.id == b.id;
  }
  // Ordered by id, then generation.
  friend auto operator<=>(const SessionHandle&, const SessionHandle&) = default;
};

// A hash of handles for maps the server fills itself (session ids are random, so mixing
// their bytes is enough; maps keyed by client-chosen text use SeededHash).
struct SessionHandleHash {
  [[nodiscard]] std::size_t operator()(const SessionHandle& handle) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      high = high << 8 | handle.id.bytes[i];
      low = low << 8 | handle.id.bytes[i + 8];
    }
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL) ^
                                    (handle.generation * 0xC2B2AE3D27D4EB4FULL));
  }
};

} // namespace kestrum
