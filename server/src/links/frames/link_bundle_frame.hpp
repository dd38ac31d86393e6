#pragma once

// encode_link_bundle: whole encoded frames packed into one compressed bundle (8016) and
// encoded as a frame of its own, ready to write. Used where a link with the most
// compression sends: its login reply and its send loop. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/shared_bytes.hpp"

namespace kestrum {

// None when `content` does not fit a bundle (kBundleContentLimit) or the bundle frame
// cannot be built within `max_payload`.
[[nodiscard]] std::optional<protocol::SharedBytes> encode_link_bundle(std::string_view content,
                                                                      std::size_t max_payload,
                                                                      bool big_endian);

} // namespace kestrum
