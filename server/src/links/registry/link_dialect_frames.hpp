#pragma once

// Preparing a batch of link frames for the dialect of one link.
//
// A fan-out batch is built once in the Kestrum form; a link of another dialect needs
// some frames in a narrower form (a server publication without its ninth field, records
// without their extension, numbers clamped) or not at all (a ban of an address range). The
// batch is prepared as a whole: a link either receives every frame of it or none, so a
// peer never sees half of a change. Pure and thread-safe; prepared frames share the
// source frames' bytes.

#include <optional>
#include <span>
#include <vector>

#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

// The frames of `source`, in order, as a link of `dialect` must receive them
// (adapt_link_frame, with this server as their origin), each rebuilt as a link frame; a
// frame withheld from that dialect is left out. None when any frame cannot be prepared
// (its payload is too long for a link frame): then no frame of the batch may go to that
// link. An empty batch prepares to an empty list.
[[nodiscard]] std::optional<std::vector<LinkFrame>>
prepare_link_frames_for_dialect(std::span<const LinkFrame> source, LinkDialect dialect);

} // namespace kestrum
