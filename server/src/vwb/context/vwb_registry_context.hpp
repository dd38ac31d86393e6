#pragma once

// What every backup registry operation receives from the backup service, and the two
// ports behind it: the registry's sources (a user's address, the share roots of share
// sessions, users' online rates), and the link outbox through which the registry sends
// backup-storage link messages to linked servers.
//
// VwbRegistryContext is built anew by each entry point of the service: the settings as
// the call found them, the online-rate time constant (read from the main database at
// each call), the sources and the outbox, the disk probe, the random source, the registry database
// path (only while the database is open) and the time. Read-only for the registry; what it points
// to outlives the call.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/disk_space.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "settings/vwb_backup.hpp"
#include "shares/catalogue/share_query_rows.hpp"
#include "vwb/database/registry_open.hpp"

namespace kestrum {

// The answer of the address source. The shared-address state and its two values are 0
// for a session without a shared address record.
struct UserAddress {
  std::uint32_t ipv4 = 0; // host order; 0 when the session has none
  std::uint16_t data_port = 0;
  std::uint8_t shared_state = 0;
  std::array<std::uint8_t, 16> shared_first{};
  std::array<std::uint8_t, 16> shared_second{};
  friend bool operator==(const UserAddress&, const UserAddress&) = default;
};

// What the registry reaches outside itself. Blocking; called from registry operations
// on the blocking-work pool, many at once.
class VwbRegistrySources {
public:
  virtual ~VwbRegistrySources() = default;
  // The address of `username`'s terminal `terminal`; none when it is not online.
  [[nodiscard]] virtual std::optional<UserAddress> address(std::string_view username,
                                                           const SessionHandle& terminal) const = 0;
  // The share roots of the owners' share sessions and which candidates hold them too;
  // a failure is the error id text.
  [[nodiscard]] virtual std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle> owners,
              std::span<const SessionHandle> candidates) const = 0;
  // Each username key's online rate at `now` (0 without a rate); a failure is its text.
  [[nodiscard]] virtual std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string> username_keys, std::int64_t now) const = 0;
};

// How the registry sends backup-storage link messages: installed once by the link side.
// Thread-safe.
class VwbLinkOutbox {
public:
  virtual ~VwbLinkOutbox() = default;
  // Whether the link side reports any link for the backup exchange.
  [[nodiscard]] virtual bool has_links() const = 0;
  // Queues frames with two numbers the link side routes by; a closed queue drops them
  // with "KESTRUM_VWB_BACKUP_DEGRADED stage=link-outbox error_id=closed".
  virtual void send_batch(std::uint64_t first, std::uint64_t second,
                          std::vector<protocol::Frame> frames) = 0;
  // Queues one frame with one number; dropped silently when the queue is closed.
  virtual void send_one(std::uint64_t route, protocol::Frame frame) = 0;
  // The body bytes one message of type 8047 may carry.
  [[nodiscard]] virtual std::uint64_t payload_budget() const = 0;
  // The link side's yes or no about one link.
  [[nodiscard]] virtual bool link_call(std::uint64_t link) const = 0;
};

// The outbox while none is installed: no links, frames dropped silently, budget 0.
class NoLinkOutbox final : public VwbLinkOutbox {
public:
  [[nodiscard]] bool has_links() const override { return false; }
  void send_batch(std::uint64_t, std::uint64_t, std::vector<protocol::Frame>) override {}
  void send_one(std::uint64_t, protocol::Frame) override {}
  [[nodiscard]] std::uint64_t payload_budget() const override { return 0; }
  [[nodiscard]] bool link_call(std::uint64_t) const override { return false; }
};

using VwbDiskProbe =
    std::function<std::expected<DiskSpace, std::error_code>(const std::filesystem::path&)>;

struct VwbRegistryContext {
  VwbBackupSettings settings;
  std::function<std::uint32_t()> online_rate_days;
  const VwbRegistrySources* sources = nullptr;
  std::shared_ptr<VwbLinkOutbox> link_outbox;
  VwbDiskProbe disk_probe;
  VwbRandomFill random; // the system random source unless a test put its own
  std::optional<std::filesystem::path> registry_path; // none unless the database is open
  std::int64_t now = 0;                               // Unix seconds, 0 before 1970
};

} // namespace kestrum
