#pragma once

// Random identifiers for new rows: RFC 4122 version-4 UUIDs in their standard byte
// order (16 random bytes from OpenSSL's generator, the high nibble of byte 6 set to 4
// and the two top bits of byte 8 to 10). Thread-safe.

#include <optional>
#include <span>
#include <string>

namespace kestrum {

// 16 bytes, or none when the system random source fails; callers never fall back to
// another source.
[[nodiscard]] std::optional<std::string> random_uuid_v4();

// Makes sixteen random bytes a version-4 UUID in place (the version and variant bits
// above), for a caller that draws its bytes from a source of its own.
void mark_uuid_v4(std::span<unsigned char, 16> bytes) noexcept;

} // namespace kestrum
