#pragma once

// An Argon2id PHC text with small parameters, so that password checks in tests stay fast.

#include <cstdint>
#include <string>
#include <string_view>

#include <argon2.h>
#include <gtest/gtest.h>

namespace kestrum::testing {

inline std::string small_hash(std::string_view password) {
  const std::string salt = "saltsaltsaltsalt";
  std::string encoded(
      argon2_encodedlen(1, 64, 1, static_cast<std::uint32_t>(salt.size()), 32, Argon2_id), '\0');
  const int result =
      argon2_hash(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                  encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13);
  EXPECT_EQ(result, ARGON2_OK) << argon2_error_message(result);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

} // namespace kestrum::testing
