#pragma once

// A publication built once per link dialect and flooded from one origin: each live link
// whose dialect the caller chose receives the broadcast envelope (8003) of its dialect's
// frame. Every envelope is built before anything is queued, so an envelope too long for
// the link frame limit queues nothing on any link. Called under the registry lock;
// allocation-light (one envelope per distinct frame, shared by the links of a dialect).

#include <array>
#include <cstdint>
#include <optional>

#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

// A set of dialects, one bit per dialect number.
using LinkDialectSet = std::uint8_t;

[[nodiscard]] constexpr LinkDialectSet dialect_bit(LinkDialect dialect) noexcept {
  return static_cast<LinkDialectSet>(1U << static_cast<unsigned>(dialect));
}

inline constexpr LinkDialectSet kEveryDialect = 0x0F;
inline constexpr LinkDialectSet kKestrumDialectOnly = dialect_bit(LinkDialect::Kestrum);
// The wide dialects (Kestrum and Vantrel): their records carry the point balance.
inline constexpr LinkDialectSet kWideDialects =
    dialect_bit(LinkDialect::Kestrum) | dialect_bit(LinkDialect::Vantrel);

// The frame for the links of each dialect number; none: those links get nothing.
using DialectFrames = std::array<std::optional<LinkFrame>, 4>;

// The same frames for the two RozuzUdo dialects, `vantrel` and `kestrum` for theirs.
[[nodiscard]] DialectFrames frames_by_dialect(std::optional<LinkFrame> rozuzudo,
                                              std::optional<LinkFrame> vantrel,
                                              std::optional<LinkFrame> kestrum);

// Whether a live link (handshaking, syncing or synchronized, with an outbox) of one of
// `dialects` exists: without one a publication has nothing to do.
[[nodiscard]] bool has_link_of_dialect(const LinkRegistry& registry, LinkDialectSet dialects);

// Queues the envelopes; false, nothing queued, when one does not fit. A link in setup
// holds its envelope until it is synchronized.
bool broadcast_dialect_frames(LinkRegistry& registry, std::int32_t origin,
                              const DialectFrames& frames, LinkDialectSet dialects);

} // namespace kestrum
