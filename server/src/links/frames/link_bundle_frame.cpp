/*
 * Checks the size of a run of already encoded frames, compresses it and wraps the result in one
 * new link frame; a refusal at any step ends in nullopt.
 */
#include "links/frames/link_bundle_frame.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "links/frames/compressed_bundle.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

std::optional<protocol::SharedBytes> encode_link_bundle(std::string_view content,
                                                        std::size_t max_payload, bool big_endian) {
  // Exactly 4,091 bytes still pass, and 4,092 are refused before any compression is tried.
  if (content.empty() || content.size() > kLinkBundleInputLimit) {
    return std::nullopt;
  }
  std::optional<std::string> packed = encode_compressed_bundle(content);
  if (!packed) {
    return std::nullopt;
  }
  return encode_new_link_frame(protocol::wire(protocol::MessageType::LinkCompressedBundle),
                               protocol::SharedBytes::freeze(std::move(*packed)), max_payload,
                               big_endian);
}

} // namespace kestrum
