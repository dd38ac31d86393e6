#pragma once

// AdminHttpsError: the error of the administration HTTPS certificate service.
//
//   NotLinked  enabling without a provider account and primary host
//   Disabled   a check or request while HTTPS is not enabled
//   Busy       another check or request is running
//   TooSoon    a manual check or request inside the cooldown (the seconds left travel
//              beside it, AdminHttpsRefusal)
//   Storage    the stored record, the database, the provider link record or a sealed
//              value is unusable. Every such cause is reported as this one value; the
//              underlying error is dropped, so nothing about a secret can travel further
//              in an error.
// The variant's name is also its display text.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class AdminHttpsError : std::uint8_t {
  Storage,
  NotLinked,
  Disabled,
  Busy,
  TooSoon,
};

// An error with the seconds left of a TooSoon (0 for every other error).
struct AdminHttpsRefusal {
  AdminHttpsError error = AdminHttpsError::Storage;
  std::uint64_t seconds_left = 0;

  friend bool operator==(const AdminHttpsRefusal&, const AdminHttpsRefusal&) = default;
};

// The variant name, e.g. "Storage".
[[nodiscard]] std::string_view error_text(AdminHttpsError error) noexcept;
[[nodiscard]] std::string_view error_debug(AdminHttpsError error) noexcept;

} // namespace kestrum
