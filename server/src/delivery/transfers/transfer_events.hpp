#pragma once

// The registered session runtime's kinds of the transfer and direct-browse family that
// message delivery serves (the transfer request itself, P2pDelivery, is admitted by
// login/transfers/transfer_admission.hpp):
//
//   79 P2pDeliveryInvalidArguments    a 203, 500, 608 or 609 without a nick and a file
//   83 DirectBrowseInvalidArguments   a 640 or 641 without a nick
//        Both answer one 404 "Invalid arguments" (text 266 in the server's protocol
//        language, strictly in the event's encoding), or nothing when the sender is gone,
//        has switched its ERROR user mode off, or the text cannot be encoded.
//   84 DirectBrowse                   the 640 or 641 frame: relay_direct_browse
//        (direct_browse_relay.hpp) and its frame, if any.
//
// Every kind completes with Completed. Kind functions have the executor's shape
// (event_operation_table.hpp); `slot` is not used.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;
struct TransferRelay;

// The relay record of the runtime: its delivery service (or one over its registry and
// directory), its transfer context (an empty one when it has none), its protocol
// language and the Leech level's display name.
[[nodiscard]] TransferRelay transfer_relay_of(const SessionRuntime& runtime);

[[nodiscard]] SessionEventHandler run_p2p_delivery_invalid_arguments_event;

[[nodiscard]] SessionEventHandler run_direct_browse_invalid_arguments_event;

[[nodiscard]] SessionEventHandler run_direct_browse_event;

} // namespace kestrum
