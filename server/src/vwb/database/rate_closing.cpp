/*
 * Settles device rates in a read, compute and write pass. The selected devices are first loaded
 * into memory, then each is closed by the shared rate rule and written back by one reused update
 * statement. Reading and writing share a transaction, so either the whole set is closed or none of
 * it is.
 */
#include "vwb/database/rate_closing.hpp"

#include <utility>
#include <vector>

#include "persistence/accounts/online_rate.hpp"

namespace kestrum {
namespace {

struct DeviceRate {
  std::int64_t id = 0;
  StoredRate stored;
};

// Collects every row before returning, so no select is still walking backup_devices while the
// caller updates that table. No matching device gives an empty vector, not an error.
std::expected<std::vector<DeviceRate>, SqliteError> user_device_rates(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT d.id, d.online_rate, d.rate_online, d.rate_updated_at FROM backup_devices d "
      "JOIN backup_owners o ON o.id = d.owner_id WHERE o.username_key NOT LIKE ?1");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all("!console-%"); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<DeviceRate> devices;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return devices;
    }
    auto id = statement->read_int64(0);
    auto rate = statement->read_double(1);
    auto online = statement->read_int64(2);
    auto settled = statement->read_int64(3);
    if (!id || !rate || !online || !settled) {
      return std::unexpected(!id       ? id.error()
                             : !rate   ? rate.error()
                             : !online ? online.error()
                                       : settled.error());
    }
    devices.push_back({*id, StoredRate{*rate, *online, *settled}});
  }
}

} // namespace

std::expected<std::uint64_t, SqliteError> close_device_rates(Connection& connection,
                                                             std::int64_t now,
                                                             std::optional<std::int64_t> last_alive,
                                                             std::uint32_t days) {
  // Taking the write lock before the select keeps another connection from changing a rate between
  // its being read here and being overwritten below.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  auto devices = user_device_rates(connection);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  auto update = connection.prepare(
      "UPDATE backup_devices SET online_rate = ?2, rate_online = 0, rate_updated_at = ?3 "
      "WHERE id = ?1");
  if (!update) {
    return std::unexpected(std::move(update.error()));
  }
  std::uint64_t counted_online = 0;
  for (const DeviceRate& device : *devices) {
    // With u = 1000, last_alive = 5000 and now = 9000, the rate is brought to 5000 and stamped
    // 9000, so the 4000 seconds in between count for neither state. If u = 10000 lies after now =
    // 9000, both times become 10000 and no time elapses.
    const ClosedRate closed = close_stored_rate(device.stored, now, last_alive, days);
    update->reset();
    // The values follow the parameter numbers ?1, ?2 and ?3, not the order in which the SQL text
    // mentions them.
    if (auto bound = update->bind_all(device.id, closed.rate, closed.updated_at); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = update->run(); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    // Tests the state loaded before the update, since the row itself already says offline by now.
    if (stored_rate_online(device.stored.online)) {
      ++counted_online;
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return counted_online;
}

} // namespace kestrum
