#pragma once

// What the notification-area icon shows, as pure code over its status sources
// (tray_status_sources.hpp), so a desktop icon host only draws and posts it:
//   - the image: a dark rounded square with the cube emblem and, while users are
//     online, a badge with their number ("10k+" from 10000) in a pixel font, amber
//     normally and coral while a newer release is known (render_tray_badge);
//   - the tooltip, the exit confirmation's detail and the dynamic DNS halt balloon text
//     in the administration UI language;
//   - the once-a-second tick: redraw only when the count or the release changed, one
//     balloon per newly known release (a release already known at start, or one that
//     disappears and comes back, gets none), one per new halt reason (announced again
//     after the halt has cleared).
// The icon host of this platform is headless (platform/tray_host.hpp), so nothing here
// is drawn yet. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// Pixels are alpha << 24 | red << 16 | green << 8 | blue, not premultiplied, row by
// row from the top.
using TrayPixels = std::vector<std::uint32_t>;

// Where the badge sits on an image of `size` pixels: its text, the pixels per font
// cell, the horizontal margin and its top-left corner (it reaches the image's right
// and bottom edges).
struct TrayBadgeLayout {
  std::string text;
  unsigned cell = 1;
  unsigned margin = 0;
  unsigned left = 0;
  unsigned top = 0;

  friend bool operator==(const TrayBadgeLayout&, const TrayBadgeLayout&) = default;
};

// None when the count is 0 or the badge does not fit.
[[nodiscard]] std::optional<TrayBadgeLayout> tray_badge_layout(std::uint64_t users,
                                                               unsigned size);

// The icon image, `size` (16 to 64) pixels square.
[[nodiscard]] TrayPixels render_tray_badge(std::uint64_t users, bool newer_release,
                                           unsigned size);

// "{product} — {count} connected", and "\nNew release {version}" when one is known.
[[nodiscard]] std::string tray_tooltip_text(std::string_view language, std::uint64_t users,
                                            const std::optional<std::string>& release);
[[nodiscard]] std::string tray_exit_detail_text(std::string_view language,
                                                std::uint64_t users);
// The balloon text for a halt reason: "abuse" and "badauth" have their own, every
// other reason is told as the host missing from the account.
[[nodiscard]] std::string provider_halt_text(std::string_view language, std::string_view reason);

// What the icon showed and announced so far.
struct TrayShown {
  std::uint64_t users = 0;
  std::optional<std::string> release;
  std::optional<std::string> ballooned_release;
  std::optional<std::string> halt_reason;
};

// What one tick must do.
struct TrayTick {
  bool redraw = false;                       // new image and tooltip
  std::optional<std::string> release_balloon; // the version to announce
  std::optional<std::string> halt_balloon;    // the halt reason to announce
};

// The icon's state at start: what it shows, with the release known now counted as
// announced.
[[nodiscard]] TrayShown tray_shown_at_start(std::uint64_t users,
                                            const std::optional<std::string>& release);
// One tick with the sources' current answers; updates `shown`.
[[nodiscard]] TrayTick tray_tick(TrayShown& shown, std::uint64_t users,
                                 const std::optional<std::string>& release,
                                 const std::optional<std::string>& halt_reason);

} // namespace kestrum
