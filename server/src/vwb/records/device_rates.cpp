/*
 * Folds the time since a device's last rate update into its stored online rate, then records the
 * state that holds from now on. Both entry points end in write_rate, one with a row the caller has
 * read, the other with rows it looks up itself.
 */
#include "vwb/records/device_rates.hpp"

#include <algorithm>

#include "persistence/accounts/online_rate.hpp"

namespace kestrum::vwb_records {
namespace {

// `recorded_state` describes the stretch that is ending, `online_now` the one that begins;
// swapping them would credit the past with the new state.
std::expected<void, SqliteError> write_rate(RecordTransaction& transaction, const DeviceRow& device,
                                            std::int64_t recorded_state, bool online_now,
                                            std::uint32_t days) {
  const std::int64_t now = transaction.now();
  const double rate = project_stored_online_rate(device.online_rate, recorded_state,
                                                 device.rate_updated_at, now, days);
  // With a stored time of 1000 and a clock at 990, 1000 is kept, so the next update does not count
  // those 10 seconds again.
  const std::int64_t settled = std::max(now, device.rate_updated_at);
  if (auto updated = transaction.connection().run(
          "UPDATE backup_devices SET online_rate = ?2, rate_online = ?3, rate_updated_at = ?4, "
          "storage_seen_at = ?4 WHERE id = ?1",
          device.id, rate, online_now ? 1 : 0, settled);
      !updated) {
    return updated;
  }
  return transaction.stamp(RecordKind::Device, device.id);
}

} // namespace

std::expected<void, SqliteError> update_device_rate(RecordTransaction& transaction,
                                                    const DeviceRow& device, bool online_now,
                                                    std::uint32_t rate_period_days) {
  return write_rate(transaction, device, device.rate_online ? 1 : 0, online_now, rate_period_days);
}

std::expected<std::uint64_t, SqliteError>
mark_devices_offline(RecordTransaction& transaction,
                     std::span<const std::pair<std::int64_t, BackupKey16>> devices,
                     std::uint32_t rate_period_days) {
  std::uint64_t updated = 0;
  for (const auto& [owner_id, pc_id] : devices) {
    // Read afresh for each pair, so a device listed twice is found offline the second time,
    // skipped and counted once.
    auto device = find_device(transaction.connection(), owner_id, pc_id);
    if (!device) {
      return std::unexpected(std::move(device.error()));
    }
    if (!*device || !(*device)->rate_online) {
      continue;
    }
    if (auto written = write_rate(transaction, **device, 1, false, rate_period_days); !written) {
      return std::unexpected(std::move(written.error()));
    }
    ++updated;
  }
  return updated;
}

} // namespace kestrum::vwb_records
