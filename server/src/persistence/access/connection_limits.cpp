#include "persistence/access/connection_limits.hpp"

namespace kestrum {
namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "readers of the limits must never wait for a writer");

// Bits 0-15: connections per address; 16-31: new logins per minute; 32: cooldown.
std::uint64_t pack(ConnectionLimits limits) noexcept {
  return std::uint64_t{limits.max_connections_per_ip} |
         (std::uint64_t{limits.max_new_logins_per_minute} << 16U) |
         (std::uint64_t{limits.reconnect_cooldown_enabled ? 1U : 0U} << 32U);
}

ConnectionLimits unpack(std::uint64_t packed) noexcept {
  return ConnectionLimits{
      .max_connections_per_ip = static_cast<std::uint16_t>(packed & 0xFFFFU),
      .max_new_logins_per_minute = static_cast<std::uint16_t>((packed >> 16U) & 0xFFFFU),
      .reconnect_cooldown_enabled = ((packed >> 32U) & 1U) != 0,
  };
}

} // namespace

ConnectionLimitsCell::ConnectionLimitsCell() : ConnectionLimitsCell(ConnectionLimits{}) {}

ConnectionLimitsCell::ConnectionLimitsCell(ConnectionLimits limits)
    : packed_(std::make_shared<std::atomic<std::uint64_t>>(pack(limits))) {}

ConnectionLimits ConnectionLimitsCell::load() const noexcept {
  return unpack(packed_->load(std::memory_order_acquire));
}

void ConnectionLimitsCell::store(ConnectionLimits limits) const noexcept {
  packed_->store(pack(limits), std::memory_order_release);
}

ConnectionLimitsCell new_connection_limits(std::uint16_t max_connections_per_ip,
                                           std::uint16_t max_new_logins_per_minute,
                                           bool reconnect_cooldown_enabled) {
  return ConnectionLimitsCell(ConnectionLimits{
      .max_connections_per_ip = max_connections_per_ip,
      .max_new_logins_per_minute = max_new_logins_per_minute,
      .reconnect_cooldown_enabled = reconnect_cooldown_enabled,
  });
}

void store_connection_limits(const ConnectionLimitsCell& cell, std::uint16_t max_connections_per_ip,
                             std::uint16_t max_new_logins_per_minute,
                             bool reconnect_cooldown_enabled) noexcept {
  cell.store(ConnectionLimits{
      .max_connections_per_ip = max_connections_per_ip,
      .max_new_logins_per_minute = max_new_logins_per_minute,
      .reconnect_cooldown_enabled = reconnect_cooldown_enabled,
  });
}

} // namespace kestrum
