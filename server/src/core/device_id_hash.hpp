#pragma once

// The device identifier a server names itself by towards outside services: 64 lower-case
// hexadecimal characters, the SHA-256 of a fixed 15-byte label followed by a source text
// (the machine identity, or a stored random seed). The label keeps the identifier apart
// from any other digest of the same source. Pure and thread-safe.

#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::string_view kDeviceIdLabel = "kestrum-device:";
static_assert(kDeviceIdLabel.size() == 15);

[[nodiscard]] std::string device_id_hash(std::string_view source);

} // namespace kestrum
