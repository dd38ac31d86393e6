#include "links/inbound/user_state_messages.hpp"

#include <optional>
#include <string>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "links/admission/linked_user_state.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The record, or none when it is not to be handled (its line written).
std::optional<LinkUserRecord> read_user_record(const InboundLinkContext& link,
                                               const InboundLinkMessage& message) {
  const std::uint16_t type = message.frame.message_type;
  std::optional<LinkUserRecord> record = decode_link_user_record(message.frame, true, link.dialect);
  if (!record) {
    log_link_sync_discarded(type, "dropped");
    return std::nullopt;
  }
  if (record->origin_handle == link.desk->runtime().own_server_id().value_or(0)) {
    log_link_sync_discarded(type, "own-handle");
    return std::nullopt;
  }
  return record;
}

InboundVerdict collect_user_state(const InboundLinkContext& link, InboundSync& sync,
                                  const InboundLinkMessage& message, LinkUserRecord record) {
  std::pair<std::int32_t, std::string> key{record.origin_handle,
                                           encoding::unicode_lowercase(record.name)};
  if (sync.phase > kSyncPhaseUserStates || !sync.publications.knows_handle(record.origin_handle) ||
      sync.user_keys.contains(key)) {
    log_link_frame_discarded(wire(MessageType::LinkUserRecordSync),
                             "8012-out-of-order-or-duplicate");
    return InboundVerdict::Drop;
  }
  sync.advance(kSyncPhaseUserStates);
  if (!message.via_broadcast) {
    ServerLinkRuntime& runtime = link.desk->runtime();
    auto guard = runtime.registry().lock();
    auto deliveries = guard->broadcast_with_exclusions(
        runtime.own_server_id().value_or(0), message.frame, link.server_name, link.dialect);
    if (!deliveries) {
      log_link_frame_discarded(wire(MessageType::LinkUserRecordSync), "8012-forward-unprepared");
      return InboundVerdict::Drop;
    }
    sync.user_relays.push_back(PendingSyncRelay{record.name, std::move(*deliveries)});
  }
  if (auto points = prepare_linked_point_balance(record, true)) {
    sync.point_balances.push_back(std::move(*points));
  }
  if (!is_moderator_or_above(saturated_user_level(record.level))) {
    sync.low_level_nicks.insert(key.second);
  }
  sync.user_keys.insert(std::move(key));
  sync.user_records.push_back(std::move(record));
  return InboundVerdict::Forward;
}

asio::awaitable<InboundVerdict> apply_user_record(InboundLinkContext link, std::uint16_t type,
                                                  std::int32_t origin, LinkUserRecord record) {
  ServerLinkRuntime& runtime = link.desk->runtime();
  if (!handle_behind_link(runtime, link.server_name, link.generation, record.origin_handle)) {
    log_link_sync_discarded(type, "unknown-handle");
    co_return InboundVerdict::Drop;
  }
  const std::shared_ptr<ServerLinkRuntime> shared = link.desk->shared_runtime();
  std::optional<LinkedPointBalance> points =
      prepare_linked_point_balance(record, type == wire(MessageType::LinkUserRecordSync));
  RemoteUserRecord remote = remote_user_from_link_record(record, link.generation);
  const LinkedUserState state =
      co_await apply_linked_user_state(shared, std::move(remote), origin, true, true);
  switch (state) {
  case LinkedUserState::NotApplied:
    log_link_frame_discarded(type, std::to_string(type) + "-not-applied");
    co_return InboundVerdict::Drop;
  case LinkedUserState::Banned:
  case LinkedUserState::Kept:
    co_return InboundVerdict::Drop;
  case LinkedUserState::Applied:
    break;
  }
  if (points) {
    co_await deliver_linked_point_balance(shared, link.generation, std::move(*points));
  }
  co_return InboundVerdict::Forward;
}

} // namespace

asio::awaitable<InboundVerdict> handle_user_state(InboundLinkContext link, InboundSync* sync,
                                                  InboundLinkMessage message) {
  std::optional<LinkUserRecord> record = read_user_record(link, message);
  if (!record) {
    co_return InboundVerdict::Drop;
  }
  if (sync != nullptr) {
    co_return collect_user_state(link, *sync, message, std::move(*record));
  }
  co_return co_await apply_user_record(std::move(link), wire(MessageType::LinkUserRecordSync),
                                       message.origin, std::move(*record));
}

asio::awaitable<InboundVerdict> handle_user_update(InboundLinkContext link, bool synced,
                                                   InboundLinkMessage message) {
  if (!synced) {
    log_link_frame_discarded(wire(MessageType::LinkUserRecord), "8013-before-sync");
    co_return InboundVerdict::Drop;
  }
  std::optional<LinkUserRecord> record = read_user_record(link, message);
  if (!record) {
    co_return InboundVerdict::Drop;
  }
  co_return co_await apply_user_record(std::move(link), wire(MessageType::LinkUserRecord),
                                       message.origin, std::move(*record));
}

} // namespace kestrum
