#pragma once

// Bytes as hex digits and back, for the test clients and fixtures that write keys,
// digests and secrets as text. Header-only: the server's tests use the e2e clients too.

#include <cstddef>
#include <string>
#include <string_view>

#include "encoding/hex_digits.hpp"

namespace kestrum::e2e {

// `bytes` as lower-case hex digits, two to a byte.
inline std::string hex_of(std::string_view bytes) { return encoding::lower_hex(bytes); }

// The bytes that the hex digits `hex` (either case, two to a byte) stand for; a last lone
// digit is dropped.
inline std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(encoding::hex_digit_value(hex[i]) * 16 +
                                    encoding::hex_digit_value(hex[i + 1])));
  }
  return out;
}

} // namespace kestrum::e2e
