/*
 * Turns a client message or a piece of fragment data into a relay request and queues it for one
 * link. Both public functions fill their own kind of request and pass it to one helper, which
 * encodes it as 8046 and addresses the frame, so the wire form is settled in a single place.
 */
#include "vwb/registry/device_relay_send.hpp"
#include "vwb/link/link_record_codec.hpp"

#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void send_relay(VwbLinkOutbox& outbox, std::int32_t link, const vwb_link::RelayRequest& request) {
  outbox.send_one(link_route(link), vwb_frame(wire(MessageType::BackupLinkRelayRequest),
                                              encode_vwb_link_8046(request)));
}

} // namespace

void send_vwb_pc_relay(VwbLinkOutbox& outbox, std::int32_t link, const BackupKey16& key,
                       std::uint16_t message_type, vwb_link::RelayRole role,
                       const VwbOwnerIdentity& owner, const BackupKey16& pc_id, std::string payload) {
  vwb_link::RelayPc relay;
  relay.relay_key = key;
  relay.message_type = message_type;
  relay.role = role;
  relay.identity = owner;
  relay.pc_id = pc_id;
  relay.payload = std::move(payload);
  send_relay(outbox, link, relay);
}

void send_vwb_data_relay(VwbLinkOutbox& outbox, std::int32_t link, const BackupKey16& key,
                         std::uint64_t offset, std::string_view data) {
  // Checked before a request is built, so a caller may pass whatever is left of a buffer without
  // testing it.
  if (data.empty()) {
    return;
  }
  send_relay(outbox, link, vwb_link::RelayData{key, offset, std::string(data)});
}

} // namespace kestrum
