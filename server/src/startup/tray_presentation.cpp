/*
 * Turns the user count, release and halt state into an icon image, localised texts and a decision
 * per tick on what to redraw or announce. The image path goes from the badge layout to a glyph
 * mask, then tests samples of each pixel against the badge, the rounded body and the emblem
 * polygons, in that order. No state is kept here between calls: the tick's memory is the TrayShown
 * value, which the caller holds and passes in again.
 */
#include "startup/tray_presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kBackground = 0x0E1A2B;
constexpr std::uint32_t kLightFace = 0xE8E2D4;
constexpr std::uint32_t kShadedFace = 0xA79E8B;
constexpr std::uint32_t kReleaseBadge = 0xE07A5F;
constexpr std::uint32_t kBadge = 0xE9C46A;

// Emblem coordinates lie on a 64 by 64 design grid with y growing downwards; render_tray_badge
// scales its samples to that grid.
struct Point {
  double x;
  double y;
};

struct Shape {
  std::uint32_t colour;
  std::span<const Point> vertices;
};

constexpr Point kLight[] = {{32, 58},    {32, 32},    {39.5, 27.67}, {47.01, 37.2},
                            {47.01, 23.33}, {54.52, 19}, {54.52, 45},  {47.01, 49.33},
                            {39.5, 39.8}, {39.5, 53.67}};
constexpr Point kShade1[] = {{9.48, 19}, {16.99, 14.67}, {39.5, 27.67}, {32, 32}};
constexpr Point kShade2[] = {{9.48, 45}, {9.48, 19}, {32, 32}, {32, 58}};
constexpr Point kShade3[] = {{24.5, 10.33}, {32, 6}, {54.52, 19}, {47.01, 23.33}};
constexpr Point kShade4[] = {{24.5, 24.2}, {24.5, 10.33}, {47.01, 23.33}, {47.01, 37.2}};
constexpr Point kShade5[] = {{24.5, 36.33}, {16.99, 26.8}, {39.5, 39.8}, {47.01, 49.33}};

constexpr std::array<Shape, 6> kEmblem = {{
    {kLightFace, kLight},
    {kShadedFace, kShade1},
    {kShadedFace, kShade2},
    {kShadedFace, kShade3},
    {kShadedFace, kShade4},
    {kShadedFace, kShade5},
}};

struct Glyph {
  char character;
  std::array<std::uint8_t, 5> rows; // 4 left column, 2 middle, 1 right
};

// Holds every character badge_text can produce. The renderer skips a character without a glyph but
// still leaves its space blank, so new badge text needs its glyphs added here.
constexpr std::array<Glyph, 12> kFont = {{
    {'0', {7, 5, 5, 5, 7}},
    {'1', {2, 6, 2, 2, 7}},
    {'2', {7, 1, 7, 4, 7}},
    {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}},
    {'5', {7, 4, 7, 1, 7}},
    {'6', {7, 4, 7, 5, 7}},
    {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}},
    {'9', {7, 5, 7, 1, 7}},
    {'k', {4, 5, 6, 5, 5}},
    {'+', {0, 2, 7, 2, 0}},
}};

const Glyph* glyph_of(char c) {
  for (const Glyph& glyph : kFont) {
    if (glyph.character == c) {
      return &glyph;
    }
  }
  return nullptr;
}

// Even-odd rule: the edges crossing the horizontal line through `p` to its right.
bool polygon_contains(std::span<const Point> polygon, Point p) {
  bool in = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point a = polygon[i];
    const Point b = polygon[j];
    // The first test must come first: it rejects edges that do not cross the line, horizontal ones
    // included, so the division never has a zero divisor. Its strict comparison also keeps an
    // outline passing through a vertex on the line from being counted twice.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      in = !in;
    }
  }
  return in;
}

// Within the rectangle [left, right) x [top, bottom) with corners rounded by `radius`.
bool in_rounded(double x, double y, double left, double top, double right, double bottom,
                double radius) {
  if (x < left || y < top || x >= right || y >= bottom) {
    return false;
  }
  // The clamp gives the nearest point of the rectangle shrunk by the radius, so only samples in
  // the corner areas can be cut off. Width and height must be at least twice the radius, because
  // std::clamp requires ordered bounds.
  const double dx = x - std::clamp(x, left + radius, right - radius);
  const double dy = y - std::clamp(y, top + radius, bottom - radius);
  return dx * dx + dy * dy <= radius * radius;
}

std::string badge_text(std::uint64_t users) {
  // The text is at most four characters long, which limits the badge to 15 font columns.
  return users < 10000 ? std::to_string(users) : std::string("10k+");
}

} // namespace

std::optional<TrayBadgeLayout> tray_badge_layout(std::uint64_t users, unsigned size) {
  if (users == 0) {
    return std::nullopt;
  }
  TrayBadgeLayout layout;
  layout.text = badge_text(users);
  const auto k = static_cast<unsigned>(layout.text.size());
  // A glyph is 3 cells wide with 1 cell between neighbours: 3k + (k - 1).
  const unsigned columns = 4 * k - 1;
  // The second limit keeps the badge, 7 cells high (5 font rows and one cell above and below),
  // within three quarters of the image. For 42 users at 32 pixels, columns is 7, the cell is
  // min(4, 3) = 3, the margin 3, left 5 and top 11.
  unsigned n = std::min(size / columns, 3 * size / 28);
  n = std::max(n, 1u);
  // Catches a cell that was raised to 1 on too small an image, and keeps the unsigned subtractions
  // below from wrapping around.
  if (size < 7 * n || size < columns * n) {
    return std::nullopt;
  }
  layout.cell = n;
  // The margin is dropped when two more cells do not fit: "10k+" at 16 pixels has cell 1 and would
  // need 17, so the margin is 0 and left is 1.
  layout.margin = size >= n * (4 * k + 1) ? n : 0;
  layout.left = size - columns * n - 2 * layout.margin;
  layout.top = size - 7 * n;
  return layout;
}

TrayPixels render_tray_badge(std::uint64_t users, bool newer_release, unsigned size) {
  TrayPixels pixels(static_cast<std::size_t>(size) * size, 0);
  const std::optional<TrayBadgeLayout> badge = tray_badge_layout(users, size);
  // The mask works in whole pixels, not samples, so glyph edges stay sharp while the shapes around
  // them are smoothed.
  std::vector<bool> text_mask(pixels.size(), false);
  if (badge) {
    const unsigned n = badge->cell;
    for (std::size_t i = 0; i < badge->text.size(); ++i) {
      const Glyph* glyph = glyph_of(badge->text[i]);
      if (glyph == nullptr) {
        continue;
      }
      const unsigned left = badge->left + badge->margin + 4 * n * static_cast<unsigned>(i);
      for (unsigned row = 0; row < 5; ++row) {
        for (unsigned column = 0; column < 3; ++column) {
          if ((glyph->rows[row] & (4u >> column)) == 0) {
            continue;
          }
          for (unsigned y = 0; y < n; ++y) {
            for (unsigned x = 0; x < n; ++x) {
              const unsigned px = left + column * n + x;
              const unsigned py = badge->top + n + row * n + y;
              if (px < size && py < size) {
                text_mask[static_cast<std::size_t>(py) * size + px] = true;
              }
            }
          }
        }
      }
    }
  }
  const double body_radius = 14.0 * size / 64.0;
  const double scale = 64.0 / size;
  const std::uint32_t badge_colour = newer_release ? kReleaseBadge : kBadge;
  constexpr std::array<double, 4> kOffsets = {0.125, 0.375, 0.625, 0.875};
  for (unsigned py = 0; py < size; ++py) {
    for (unsigned px = 0; px < size; ++px) {
      const std::size_t index = static_cast<std::size_t>(py) * size + px;
      unsigned covered = 0;
      unsigned red = 0;
      unsigned green = 0;
      unsigned blue = 0;
      for (const double oy : kOffsets) {
        for (const double ox : kOffsets) {
          const double x = px + ox;
          const double y = py + oy;
          std::optional<std::uint32_t> colour;
          // The badge is tested first so that it covers the body and emblem; a sample cut off by
          // its rounded corner falls through to the body.
          if (badge && in_rounded(x, y, badge->left, badge->top, size, size, badge->cell)) {
            colour = text_mask[index] ? kBackground : badge_colour;
          } else if (in_rounded(x, y, 0, 0, size, size, body_radius)) {
            colour = kBackground;
            const Point design{x * scale, y * scale};
            for (const Shape& shape : kEmblem) {
              if (polygon_contains(shape.vertices, design)) {
                colour = shape.colour;
                break;
              }
            }
          }
          if (!colour) {
            continue;
          }
          ++covered;
          red += (*colour >> 16) & 0xFF;
          green += (*colour >> 8) & 0xFF;
          blue += *colour & 0xFF;
        }
      }
      // Leaves the pixel fully transparent and keeps the mean below from dividing by zero.
      if (covered == 0) {
        continue;
      }
      const auto mean = [covered](unsigned sum) {
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(sum) / covered));
      };
      // Coverage goes into alpha alone, while the colour is averaged over covered samples only: 8
      // of 16 samples give alpha 128 and an undimmed colour.
      const auto alpha = static_cast<std::uint32_t>(std::lround(255.0 * covered / 16.0));
      pixels[index] = alpha << 24 | mean(red) << 16 | mean(green) << 8 | mean(blue);
    }
  }
  return pixels;
}

std::string tray_tooltip_text(std::string_view language, std::uint64_t users,
                              const std::optional<std::string>& release) {
  const std::string count = std::to_string(users);
  const TextArg count_arg[] = {{"count", count}};
  std::string text = render_ui_text(language, UiTextKey::TrayTooltip, count_arg);
  if (release) {
    const TextArg version_arg[] = {{"version", *release}};
    text += '\n';
    text += render_ui_text(language, UiTextKey::TrayTooltipRelease, version_arg);
  }
  return text;
}

std::string tray_exit_detail_text(std::string_view language, std::uint64_t users) {
  const std::string count = std::to_string(users);
  const TextArg count_arg[] = {{"count", count}};
  return render_ui_text(language, UiTextKey::TrayExitDetail, count_arg);
}

std::string provider_halt_text(std::string_view language, std::string_view reason) {
  const std::string section = render_ui_text(language, UiTextKey::SettingsSectionConnection);
  if (reason == "abuse") {
    const std::string button = render_ui_text(language, UiTextKey::SettingsSkerrowLinkUpdateNow);
    const TextArg args[] = {{"section", section}, {"button", button}};
    return render_ui_text(language, UiTextKey::TraySkerrowHaltAbuse, args);
  }
  const TextArg args[] = {{"section", section}};
  return render_ui_text(language, reason == "badauth" ? UiTextKey::TraySkerrowHaltBadAuth
                                                      : UiTextKey::TraySkerrowHaltNoHost,
                        args);
}

TrayShown tray_shown_at_start(std::uint64_t users, const std::optional<std::string>& release) {
  // No halt is recorded here, so one already present at start is still announced on the first
  // tick.
  return TrayShown{users, release, release, std::nullopt};
}

TrayTick tray_tick(TrayShown& shown, std::uint64_t users,
                   const std::optional<std::string>& release,
                   const std::optional<std::string>& halt_reason) {
  TrayTick tick;
  if (users != shown.users || release != shown.release) {
    tick.redraw = true;
    shown.users = users;
    shown.release = release;
  }
  // Only the last announced version is remembered, and it survives the release going away: 1.1,
  // none, 1.1 redraws twice without a second balloon, but 1.1, 1.2, 1.1 announces 1.1 again.
  if (release && release != shown.ballooned_release) {
    tick.release_balloon = release;
    shown.ballooned_release = release;
  }
  if (!halt_reason) {
    shown.halt_reason.reset();
  } else if (halt_reason != shown.halt_reason) {
    tick.halt_balloon = halt_reason;
    shown.halt_reason = halt_reason;
  }
  return tick;
}

} // namespace kestrum
