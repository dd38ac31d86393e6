#include "vwb/registry/link_notices.hpp"

#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/sync_record_loading.hpp"
#include "vwb/registry/link_announcements.hpp"
#include "vwb/registry/status_reports.hpp"

#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/message_type.hpp"
#include "vwb/registry/storage/relay_writes.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void send_drop_notices(VwbLinkOutbox* outbox, std::vector<VwbLinkNotice> notices) {
  if (outbox == nullptr) {
    return;
  }
  for (const VwbLinkNotice& notice : notices) {
    std::string payload = hex_encode(key_bytes(notice.key));
    payload.append(" drop");
    outbox->send_one(link_route(notice.link),
                     vwb_frame(wire(MessageType::BackupLinkRelayRequest), std::move(payload)));
  }
}

} // namespace

void flush_link_outbox(VwbRegistryTables& state, const VwbRegistryContext& call) {
  drop_stale_relay_writes(state);
  send_drop_notices(call.link_outbox.get(), std::exchange(state.withdrawn_placements, {}));
  send_drop_notices(call.link_outbox.get(), std::exchange(state.ticket_notices, {}));
  (void)vwb_link_announcements(state, call, false);
}

void publish_vwb_records(const VwbRegistryContext& call, VwbConnection& connection,
                         std::span<const RecordChange> changes) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  if (changes.empty() || outbox == nullptr || !outbox->has_links()) {
    return;
  }
  const std::uint64_t budget = outbox->payload_budget();
  std::vector<protocol::Frame> frames;
  for (const RecordChange& change : changes) {
    auto record = vwb_records::load_sync_record(connection, change);
    if (!record) {
      log_vwb_sqlite_failure("link-publish", wire(MessageType::BackupLinkRecord),
                             error_text(VwbRegistryError(std::move(record.error()))));
      continue;
    }
    if (!*record) {
      continue;
    }
    for (protocol::Frame& frame : vwb_record_link_frames(**record, budget)) {
      frames.push_back(std::move(frame));
    }
  }
  if (!frames.empty()) {
    outbox->send_batch(kVwbBatchToAllLinks, 0, std::move(frames));
  }
}

void publish_vwb_records(const VwbRegistryContext& call, std::span<const RecordChange> changes) {
  if (changes.empty() || !call.registry_path || call.link_outbox == nullptr ||
      !call.link_outbox->has_links()) {
    return;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    log_vwb_sqlite_failure("link-publish", wire(MessageType::BackupLinkRecord),
                           error_text(connection.error()));
    return;
  }
  publish_vwb_records(call, *connection, changes);
}

std::expected<void, SqliteError> commit_and_publish(const VwbRegistryContext& call,
                                                    RecordTransaction& transaction) {
  auto changes = transaction.commit();
  if (!changes) {
    return std::unexpected(std::move(changes.error()));
  }
  publish_vwb_records(call, transaction.connection(), *changes);
  return {};
}

} // namespace kestrum
