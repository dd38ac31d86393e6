#include "links/registry/link_dialect_frames.hpp"

#include <utility>

#include "links/frames/link_record_extension.hpp"

namespace kestrum {

std::optional<std::vector<LinkFrame>>
prepare_link_frames_for_dialect(std::span<const LinkFrame> source, LinkDialect dialect) {
  std::vector<LinkFrame> prepared;
  prepared.reserve(source.size());
  for (const LinkFrame& frame : source) {
    // Frames are prepared here in the form this server writes; the Kestrum links that
    // take a batch take its extended state as well.
    FrameAdaptation adapted = adapt_link_frame(LinkDialect::Kestrum, dialect, frame, true);
    if (adapted.kind == FrameAdaptationKind::Skip) {
      continue;
    }
    const LinkFrame& chosen = adapted.kind == FrameAdaptationKind::Replaced ? adapted.frame : frame;
    auto link_frame = make_link_frame(chosen.message_type, chosen.payload);
    if (!link_frame) {
      return std::nullopt;
    }
    prepared.push_back(std::move(*link_frame));
  }
  return prepared;
}

} // namespace kestrum
