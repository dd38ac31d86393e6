#pragma once

// The network figures the message-of-the-day tests render: numbers large enough to show the
// thousands separators and the rounding down to whole GiB.

#include <cstdint>

#include "texts/server_motd.hpp"

namespace kestrum::testing {

constexpr std::uint64_t kMotdGiB = std::uint64_t{1} << 30;

inline MotdServerStatistics sample_motd_statistics() {
  return MotdServerStatistics{.users_local = 12,
                              .files_local = 1234567,
                              .bytes_local = 3 * kMotdGiB + 5,
                              .users = 40,
                              .files = 9876543210,
                              .bytes = 5120 * kMotdGiB,
                              .max_users = 1000,
                              .max_users_total = 5000,
                              .servers = 3};
}

} // namespace kestrum::testing
