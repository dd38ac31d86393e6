#pragma once

// An operator (8010) or voice (8009) pair of a peer's initial sync, as this server passes
// it on to the servers beyond once the sync is applied: a right the peer's channel already
// gave its member, not one anybody gives now. A server that links to the peer directly
// takes such a pair from the sync without telling its members anything, so a server
// reached through another must take it the same way; the mark tells it so.
//
//   out = channel SP nick SP handle SP "1" SP "0" SP "kestrum-ext1" SP "1"
//
// The first five fields are those of a live grant that is not to be sent on (handle: the
// peer's server, whose channel gives the right), so a server that does not read the mark
// still takes the right, as a grant made now. The mark is cut on the way to a link of
// another dialect (adapt_link_frame), as the other extension fields are.
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// The pair in the form above; `operator_rights` picks 8010, else 8009.
[[nodiscard]] LinkFrame synced_channel_grant(bool operator_rights, std::string_view channel,
                                             std::string_view nick, std::int32_t handle);

// Whether a received 8009 or 8010 carries the mark: "kestrum-ext1" as its sixth field and
// "1" after it.
[[nodiscard]] bool is_synced_channel_grant(const LinkFrame& frame);

// The field that holds the marker (counted from 0), where a link of another dialect cuts.
inline constexpr std::size_t kChannelGrantMarkerField = 5;

} // namespace kestrum
