#pragma once

// The live connection limits: the three runtime settings that every login and several
// commands and link paths read (connections per address, new logins per minute, the
// reconnect cooldown switch), kept in one small shared cell instead of re-reading the
// whole settings record each time. The service start creates the cell from the runtime
// settings; every settings apply overwrites it; readers take a copy.
//
// Thread safety: a cell is a handle; every copy of it shares one value. Loads and stores
// are lock-free and may run on any thread at once: the three fields are packed into one
// atomic word, so a reader always sees the three values of one store together, never a
// mix of two. A handle is never empty (moving one copies it).
//
// A cell cannot become damaged: no store can fail or end half-way while holding the
// value, so there is no state in which a load answers anything but the last stored
// values.

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrum {

struct ConnectionLimits {
  std::uint16_t max_connections_per_ip = 3;    // "maxConnectionsPerIp"
  std::uint16_t max_new_logins_per_minute = 0; // "maxNewLoginsPerMinute"; 0 means no limit
  bool reconnect_cooldown_enabled = true;      // "reconnectCooldownEnabled"

  friend bool operator==(const ConnectionLimits&, const ConnectionLimits&) = default;
};

class ConnectionLimitsCell {
public:
  // A cell created without settings holds the defaults (3, 0, true).
  ConnectionLimitsCell();
  explicit ConnectionLimitsCell(ConnectionLimits limits);
  // Copies share the value. No move operations are declared, so a move copies and the
  // source stays usable.
  ConnectionLimitsCell(const ConnectionLimitsCell&) = default;
  ConnectionLimitsCell& operator=(const ConnectionLimitsCell&) = default;
  ~ConnectionLimitsCell() = default;

  [[nodiscard]] ConnectionLimits load() const noexcept;
  void store(ConnectionLimits limits) const noexcept;

private:
  std::shared_ptr<std::atomic<std::uint64_t>> packed_;
};

// A new cell holding the given values (the runtime settings at service start).
[[nodiscard]] ConnectionLimitsCell new_connection_limits(std::uint16_t max_connections_per_ip,
                                                         std::uint16_t max_new_logins_per_minute,
                                                         bool reconnect_cooldown_enabled);
// Replaces the values for every copy of the handle (called by each settings apply once the
// new runtime settings are validated).
void store_connection_limits(const ConnectionLimitsCell& cell, std::uint16_t max_connections_per_ip,
                             std::uint16_t max_new_logins_per_minute,
                             bool reconnect_cooldown_enabled) noexcept;

} // namespace kestrum
