#include "links/frames/link_bundle_frame.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "links/frames/compressed_bundle.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

std::optional<protocol::SharedBytes> encode_link_bundle(std::string_view content,
                                                        std::size_t max_payload, bool big_endian) {
  if (content.size() >= kBundleContentLimit) {
    return std::nullopt;
  }
  std::optional<std::string> packed = encode_compressed_bundle(content);
  if (!packed) {
    return std::nullopt;
  }
  constexpr std::uint16_t bundle_type = 8016;
  auto frame = make_link_frame(bundle_type, protocol::SharedBytes::freeze(std::move(*packed)));
  if (!frame) {
    return std::nullopt;
  }
  auto bytes = encode_link_frame(*frame, max_payload, big_endian);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

} // namespace kestrum
