#pragma once

// SessionServices: the bundle of shared handles, fixed texts and plain values that every
// OpenNap client session receives. The service start assembles it once, before the
// OpenNap listener is bound, plugs in the handles built later through the setters, and
// hands it to the listener record (open_nap_listener_record.hpp).
//
// Assembling is also the server's proof that its name and every fixed text a session may
// have to send can be framed in both text encodings (CP932, written with "?" for what
// it cannot hold, and UTF-8) within the configured maximum payload. The bundle keeps no
// copy of those texts: a session reads each one when it sends it, so a protocol language
// file installed later (at start, after the assembly, or by a saved settings page) is
// what clients read, and an installed text too long for a frame gives way to the built-in
// one that the assembly proved (encode_fixed_text_frame, texts/notice_frames.hpp).
//
// Ownership: a plain value, moved while the start builds it; the handles inside are
// reference-counted and shared with whoever else holds them. The cells are thread-safe;
// the limits are immutable once assembled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "settings/live_settings_cells.hpp"
#include "texts/session_texts.hpp"

namespace kestrum {

class SessionRegistry;
class GuildService;

// Why the bundle cannot be assembled. Carries nothing further.
//   InvalidServerName  the login welcome frames cannot be built for the server name
//                      within the maximum payload (an empty name, or one holding NUL,
//                      CR or LF, or one too long)
//   UnframeableText    the 16-bit limit is outside 1 to 65535, or a fixed text is
//                      missing or does not fit one frame in one of the two encodings
enum class SessionServicesError : std::uint8_t { InvalidServerName, UnframeableText };

// "InvalidServerName" or "UnframeableText".
[[nodiscard]] std::string_view error_debug(SessionServicesError error) noexcept;

// The channel refusal reasons, in the order of `channel_refusal_texts`: invalid channel
// name, not allowed to create channels, too many channels, channel is full, permission
// denied.
inline constexpr std::size_t kChannelRefusalCount = 5;

struct SessionServices {
  // The provider whose texts the assembly proved.
  std::shared_ptr<const SessionTexts> texts;

  std::shared_ptr<SessionRegistry> registry;
  // Plugged in late by the guild wiring; null while the server runs without a guild.
  std::shared_ptr<GuildService> guild;

  std::shared_ptr<const std::string> server_name;
  LockedCell<std::string> console_username{std::string("Admin")};
  // When the bundle was assembled, on the monotonic clock.
  std::chrono::steady_clock::time_point started_at{};
  AnnouncementSettings announcement; // the defaults, sender "Announcement"

  std::uint64_t max_payload = 0;

  // The bundle for `server_name`, with the texts of `texts` checked in this order: the
  // 16-bit limit (passed wide so that a configured 0 or 65536 is refused, not
  // truncated; nothing keeps it, as nothing reads it), the welcome frames, the login
  // refusals (112, 114) as type 0 frames, the error replies (266, 72, 71) as type 404
  // frames, the five channel refusal texts as type 404 frames, and the presence of the
  // user-offline pair. The first failure is the answer; nothing is logged. The start
  // assembles before any language file is installed, so what it proves are the built-in
  // texts.
  [[nodiscard]] static std::expected<SessionServices, SessionServicesError>
  assemble(std::shared_ptr<SessionRegistry> registry, std::string_view server_name,
           std::uint64_t max_payload, std::uint64_t link_limit,
           std::shared_ptr<const SessionTexts> texts);

  // Replaces the guild handle, releasing the previous one.
  [[nodiscard]] SessionServices with_guild(std::shared_ptr<GuildService> next) && {
    guild = std::move(next);
    return std::move(*this);
  }
};

} // namespace kestrum
