#pragma once

// A fixed Ed25519 owner key for the vwb tests, made from a one-byte seed, that signs the
// owner proofs a registry checks.

#include <cstdint>
#include <string>
#include <string_view>

#include "e2e/backup_owner_key.hpp"
#include "vwb/records/backup_key_columns.hpp"

namespace kestrum::testing {

class SigningKey {
public:
  explicit SigningKey(std::uint8_t seed_byte) : key_(seed_byte) {}
  [[nodiscard]] std::string public_hex() const { return hex_encode(key_.public_bytes()); }
  [[nodiscard]] std::string sign_hex(std::string_view message) const {
    return hex_encode(key_.sign(message));
  }

private:
  e2e::SeededEd25519Key key_;
};

} // namespace kestrum::testing
