/*
 * Pins down the tray icon's badge, its texts and what a periodic tick reports, by comparing pure
 * results with fixed values. The badge is checked twice, first as a computed layout and then as
 * drawn pixels at points that follow from that layout. The tick test carries one state through a
 * sequence of steps, so its rows depend on their order.
 */
#include "startup/tray_presentation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Pixels lie row by row, so (21, 15) at size 32 is index 15 * 32 + 21 = 501. Nothing checks the
// range: x and y must stay below size.
std::uint32_t tray_pixel(const TrayPixels& pixels, unsigned size, unsigned x, unsigned y) {
  return pixels[static_cast<std::size_t>(y) * size + x];
}

TEST(TrayBadge, Layout) {
  struct Case {
    std::uint64_t users;
    unsigned size;
    std::optional<TrayBadgeLayout> layout;
  };
  // The numbers fit digits 3 cells wide with one-cell gaps, against the bottom right corner: "123"
  // is 11 cells, at 5 pixels 55, so x starts at 64 - 55 = 9. Four digits still fit at 9999; 10000
  // switches to "10k+".
  const Case cases[] = {
      {0, 32, std::nullopt},
      {10000, 16, TrayBadgeLayout{"10k+", 1, 0, 1, 9}},
      {7, 32, TrayBadgeLayout{"7", 3, 3, 17, 11}},
      {123, 64, TrayBadgeLayout{"123", 5, 0, 9, 29}},
      {9999, 64, TrayBadgeLayout{"9999", 4, 0, 4, 36}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_badge_layout(c.users, c.size), c.layout) << c.users << " at " << c.size;
  }
}

TEST(TrayBadge, Pixels) {
  // No users: only the body and its emblem, whatever the release state.
  for (const bool release : {false, true}) {
    const TrayPixels plain = render_tray_badge(0, release, 32);
    for (const std::uint32_t pixel : plain) {
      // The mask drops the alpha byte, so a half-transparent pixel of either badge colour would be
      // caught too.
      EXPECT_NE(pixel & 0xFFFFFF, 0xE9C46Au);
      EXPECT_NE(pixel & 0xFFFFFF, 0xE07A5Fu);
    }
    EXPECT_LT(tray_pixel(plain, 32, 0, 0) >> 24, 255u) << "rounded corner";
    EXPECT_EQ(tray_pixel(plain, 32, 16, 1), 0xFF0E1A2Bu) << "background above the emblem";
    EXPECT_EQ(tray_pixel(plain, 32, 24, 16), 0xFFE8E2D4u) << "the light face";
  }
  // Seven at 32: badge from x 17 and y 11; the glyph's top row begins at y 14, x 20.
  const TrayPixels seven = render_tray_badge(7, false, 32);
  EXPECT_EQ(tray_pixel(seven, 32, 30, 12), 0xFFE9C46Au);
  // With 3-pixel cells the digit's first cell covers x 20 to 22 and y 14 to 16. The point (21, 18)
  // below is one row down, where a seven has no stroke on the left.
  EXPECT_EQ(tray_pixel(seven, 32, 21, 15), 0xFF0E1A2Bu) << "a set cell of the digit";
  EXPECT_EQ(tray_pixel(seven, 32, 21, 18), 0xFFE9C46Au) << "a clear cell of the digit";
  EXPECT_EQ(tray_pixel(render_tray_badge(7, true, 32), 32, 30, 12), 0xFFE07A5Fu);
}

TEST(TrayTexts, TooltipExitAndHalt) {
  const std::string tooltip = tray_tooltip_text("en", 3, std::string("1.4.0"));
  EXPECT_TRUE(tooltip.ends_with(" — 3 connected\nNew release 1.4.0")) << tooltip;
  EXPECT_TRUE(tray_tooltip_text("en", 0, std::nullopt).ends_with(" — 0 connected"));
  EXPECT_EQ(tray_exit_detail_text("en", 12), "The 12 connected users will be disconnected.");
  // Different halt words may share one text, but a failed sign-in must not read like the other
  // two.
  EXPECT_EQ(provider_halt_text("en", "rate_limited"), provider_halt_text("en", "nohost"));
  EXPECT_NE(provider_halt_text("en", "badauth"), provider_halt_text("en", "nohost"));
  const std::string abuse = provider_halt_text("en", "abuse");
  EXPECT_NE(abuse.find("\u201cUpdate now\u201d under Settings > Connection settings"),
            std::string::npos)
      << abuse;
}

TEST(TrayTexts, TickAnnouncesEachReleaseAndHaltOnce) {
  TrayShown shown = tray_shown_at_start(2, std::string("1.4.0"));
  struct Step {
    std::uint64_t users;
    std::optional<std::string> release;
    std::optional<std::string> halt;
    bool redraw;
    std::optional<std::string> release_balloon;
    std::optional<std::string> halt_balloon;
  };
  // Release and halt are remembered differently: a release that vanishes and returns stays
  // announced, while a halt that clears may be announced again. The last two rows change only the
  // halt and expect no redraw.
  const Step steps[] = {
      {2, "1.4.0", std::nullopt, false, std::nullopt, std::nullopt}, // known at start
      {3, "1.4.0", std::nullopt, true, std::nullopt, std::nullopt},
      {3, std::nullopt, "badauth", true, std::nullopt, "badauth"},
      {3, "1.4.0", "badauth", true, std::nullopt, std::nullopt}, // came back: no balloon
      {3, "1.5.0", "abuse", true, "1.5.0", "abuse"},
      {3, "1.5.0", std::nullopt, false, std::nullopt, std::nullopt},
      {3, "1.5.0", "abuse", false, std::nullopt, "abuse"}, // a new halt after it cleared
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // The same `shown` goes into each call, so every step is judged against what the earlier ones
    // left there.
    const TrayTick tick = tray_tick(shown, s.users, s.release, s.halt);
    EXPECT_EQ(tick.redraw, s.redraw) << i;
    EXPECT_EQ(tick.release_balloon, s.release_balloon) << i;
    EXPECT_EQ(tick.halt_balloon, s.halt_balloon) << i;
  }
}

} // namespace
} // namespace kestrum
