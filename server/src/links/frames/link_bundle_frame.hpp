#pragma once

// encode_link_bundle: whole encoded frames packed into one compressed bundle (8016) and
// encoded as a frame of its own, ready to write. Used where a link with the most
// compression sends: its login reply and its send loop. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

// The most inner frame bytes one bundle carries: the receiving side inflates below
// kBundleContentLimit (4,093) bytes, and 4,091 is what peers pack.
inline constexpr std::size_t kLinkBundleInputLimit = 4091;

// None when `content` is empty or longer than kLinkBundleInputLimit, or the bundle frame
// cannot be built within `max_payload`.
[[nodiscard]] std::optional<protocol::SharedBytes> encode_link_bundle(std::string_view content,
                                                                      std::size_t max_payload,
                                                                      bool big_endian);

} // namespace kestrum
