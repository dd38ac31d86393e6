#pragma once

// Backup keys for the tests of vwb/: a key of 16 or 32 bytes all set to one byte, so that
// a test names a key by that byte.

#include <cstdint>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum::testing {

inline BackupKey32 key32_of(std::uint8_t byte) {
  BackupKey32 key{};
  key.fill(byte);
  return key;
}
inline BackupKey16 key16_of(std::uint8_t byte) {
  BackupKey16 key{};
  key.fill(byte);
  return key;
}

} // namespace kestrum::testing
