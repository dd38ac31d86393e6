#include "links/inbound/sync_section_messages.hpp"

#include <string_view>

#include "links/sync/link_sync_predicates.hpp"
#include "persistence/access/ban_times.hpp"

namespace kestrum {

namespace {

bool full_rows(LinkDialect dialect) {
  return dialect == LinkDialect::RozuzUdo24 || dialect == LinkDialect::Kestrum;
}

InboundVerdict open_bans(InboundSync& sync) {
  if (sync.phase != 0) {
    log_link_frame_discarded(wire(MessageType::LinkBanMarker), "8023-out-of-order");
    return InboundVerdict::Drop;
  }
  sync.advance(kSyncPhaseBans);
  if (!sync.inbound) {
    log_link_sync_discarded(wire(MessageType::LinkBanMarker), "outbound-keep-own");
  } else {
    sync.ban_rows.emplace();
  }
  return InboundVerdict::Forward;
}

InboundVerdict take_ban(const InboundLinkContext& link, InboundSync& sync,
                        const InboundLinkMessage& message) {
  std::optional<LinkBanRow> row = full_rows(link.dialect)
                                      ? decode_link_ban_row(message.frame, true)
                                      : decode_link_ban_row_short(message.frame, true);
  if (!row) {
    log_link_sync_discarded(wire(MessageType::LinkBanRow), "dropped");
    return InboundVerdict::Drop;
  }
  if (!ban_record_times_valid(*row)) {
    log_link_sync_discarded(wire(MessageType::LinkBanRow), "invalid-row");
    return InboundVerdict::Drop;
  }
  if (sync.phase != kSyncPhaseBans) {
    log_link_frame_discarded(wire(MessageType::LinkBanRow), "8024-out-of-order");
    return InboundVerdict::Drop;
  }
  // Of two rows with the same masks (exact bytes, absent only like absent) the first stays.
  if (sync.ban_rows && !has_ban_key(*sync.ban_rows, {row->user_mask, row->address_mask})) {
    sync.ban_rows->push_back(std::move(*row));
  }
  return InboundVerdict::Forward;
}

InboundVerdict open_registered(const InboundLinkContext& link, InboundSync& sync) {
  if (sync.phase > kSyncPhaseBans) {
    log_link_frame_discarded(wire(MessageType::LinkRegisteredMarker), "8025-out-of-order");
    return InboundVerdict::Drop;
  }
  sync.advance(kSyncPhaseRegistered);
  if (link.dialect == LinkDialect::Kestrum) {
    if (sync.sync_registered) {
      sync.registered_rows.emplace();
    } else {
      log_link_sync_discarded(wire(MessageType::LinkRegisteredMarker), "registered-sync-off");
    }
  } else if (!sync.inbound) {
    log_link_sync_discarded(wire(MessageType::LinkRegisteredMarker), "outbound-keep-own");
  } else if (sync.sync_registered) {
    sync.registered_rows.emplace();
  }
  return InboundVerdict::Forward;
}

InboundVerdict take_registered(const InboundLinkContext& link, InboundSync& sync,
                               const InboundLinkMessage& message) {
  constexpr std::uint16_t type = wire(MessageType::LinkRegisteredRow);
  std::optional<RegisteredAccountRow> row =
      full_rows(link.dialect) ? decode_registered_row_long(message.frame, true, link.dialect)
                              : decode_registered_row_short(message.frame, true, link.dialect);
  if (!row) {
    log_link_sync_discarded(type, "dropped");
    return InboundVerdict::Drop;
  }
  if (sync.phase != kSyncPhaseRegistered) {
    log_link_frame_discarded(type, "8026-out-of-order");
    return InboundVerdict::Drop;
  }
  if (sync.registered_rows) {
    sync.registered_rows->push_back(std::move(*row));
  }
  return InboundVerdict::Forward;
}

} // namespace

InboundVerdict handle_sync_section(const InboundLinkContext& link, InboundSync& sync,
                                   const InboundLinkMessage& message) {
  switch (message.frame.message_type) {
  case wire(MessageType::LinkBanMarker):
    return open_bans(sync);
  case wire(MessageType::LinkBanRow):
    return take_ban(link, sync, message);
  case wire(MessageType::LinkRegisteredMarker):
    return open_registered(link, sync);
  default:
    return take_registered(link, sync, message);
  }
}

} // namespace kestrum
