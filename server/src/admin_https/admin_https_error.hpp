#pragma once

// AdminHttpsError: the error of the administration HTTPS certificate service.
//
// Storage: the stored record, the database, the provider link record or a sealed value
// is unusable. The service reports every such cause as this one value; the underlying
// error is dropped, so nothing about a secret can travel further in an error. The
// variant's name is also its display text.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class AdminHttpsError : std::uint8_t {
  Storage,
};

// The variant name, e.g. "Storage".
[[nodiscard]] std::string_view error_text(AdminHttpsError error) noexcept;
[[nodiscard]] std::string_view error_debug(AdminHttpsError error) noexcept;

} // namespace kestrum
