#include "links/registry/link_dialect_frames.hpp"

#include <utility>

#include "links/frames/link_record_extension.hpp"

namespace kestrum {

std::optional<std::vector<LinkFrame>>
prepare_link_frames_for_dialect(std::span<const LinkFrame> source, LinkDialect dialect) {
  std::vector<LinkFrame> prepared;
  prepared.reserve(source.size());
  for (const LinkFrame& frame : source) {
    auto adapted = adapt_server_publication(frame, dialect);
    if (!adapted) {
      return std::nullopt;
    }
    auto link_frame = make_link_frame(adapted->message_type, std::move(adapted->payload));
    if (!link_frame) {
      return std::nullopt;
    }
    prepared.push_back(std::move(*link_frame));
  }
  return prepared;
}

} // namespace kestrum
