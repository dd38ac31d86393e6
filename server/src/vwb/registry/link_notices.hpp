#pragma once

// The end of every registry operation: the drop notices queued during it go to their
// links, one 8046 "<key> drop" per (key, link) pair, withdrawn placements first, then
// provide tickets; both queues are empty afterwards; then the device announcements that
// changed (link_announcements.hpp). Run under the registry lock.

#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// The route number of one link for VwbLinkOutbox::send_one: the link id's 32 bits.
[[nodiscard]] constexpr std::uint64_t link_route(std::int32_t link) noexcept {
  return static_cast<std::uint32_t>(link);
}

void flush_link_outbox(VwbRegistryTables& state, const VwbRegistryContext& call);

// The routing numbers of VwbLinkOutbox::send_batch: every linked server (the second
// number unused), or the link that announced a device (the second number its id).
inline constexpr std::uint64_t kVwbBatchToAllLinks = 0;
inline constexpr std::uint64_t kVwbBatchToAnnouncer = 1;

// Sends the committed records of `changes` to every linked server as they now stand, in
// the list's order, as one batch: read back on the writer's `connection` after its
// commit, one statement per change. Nothing is read while no link is up or the list is
// empty; a record that cannot be read is logged ("stage=link-publish
// message_type=8042") and skipped; a record with nothing to send (row gone without a
// tombstone, a line over the link payload) yields no frame.
void publish_vwb_records(const VwbRegistryContext& call, VwbConnection& connection,
                         std::span<const RecordChange> changes);
// The same on a connection of its own, for a writer whose connection is gone.
void publish_vwb_records(const VwbRegistryContext& call, std::span<const RecordChange> changes);

// Commits `transaction`, then publishes what it changed on its connection; a failed
// commit publishes nothing and returns its error.
[[nodiscard]] std::expected<void, SqliteError> commit_and_publish(const VwbRegistryContext& call,
                                                                  RecordTransaction& transaction);

// Runs `body` (taking the transaction, answering a std::expected with VwbRegistryError) in
// one record transaction on a connection of its own: the failure of the open or the
// begin, else what `body` answered. Whatever `body` does not commit rolls back.
template <class Body>
[[nodiscard]] auto in_record_transaction(const VwbRegistryContext& call, Body&& body)
    -> std::invoke_result_t<Body&, RecordTransaction&> {
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto transaction = RecordTransaction::begin(*connection, call.now);
  if (!transaction) {
    return std::unexpected(VwbRegistryError(std::move(transaction.error())));
  }
  return body(*transaction);
}

// Runs `write` (taking the transaction, answering a std::expected) in one record
// transaction on a connection of its own, then commits and publishes: what `write`
// answered, or the first failure of the open, the begin, `write` or the commit (nothing
// is published then, and nothing written is kept).
template <class Write>
[[nodiscard]] auto write_and_publish(const VwbRegistryContext& call, Write&& write)
    -> std::expected<typename std::invoke_result_t<Write&, RecordTransaction&>::value_type,
                     VwbRegistryError> {
  using Written = std::invoke_result_t<Write&, RecordTransaction&>;
  using Result = std::expected<typename Written::value_type, VwbRegistryError>;
  return in_record_transaction(call, [&](RecordTransaction& transaction) -> Result {
    auto written = write(transaction);
    if (!written) {
      return std::unexpected(VwbRegistryError(std::move(written.error())));
    }
    if (auto committed = commit_and_publish(call, transaction); !committed) {
      return std::unexpected(VwbRegistryError(std::move(committed.error())));
    }
    if constexpr (std::is_void_v<typename Written::value_type>) {
      return {};
    } else {
      return std::move(*written);
    }
  });
}

} // namespace kestrum
