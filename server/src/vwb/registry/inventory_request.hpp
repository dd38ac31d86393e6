#pragma once

// 9330, a session's first backup request: the device the client runs on and the bytes
// it offers.
//   request = pc-id " " offered          ; pc-id a key16, offered "-" or a count
//   9336    = challenge " " ledger-key " " user-key " " owner-prefix " " credential
// challenge: 32 fresh random bytes in hex, kept for the owner proof; owner-prefix: the
// first 8 bytes of the user's current owner key in hex, "-" without an owner;
// credential: that owner's credential id, "-" without one.
//
// A session bound to an owner instead has its owner refreshed (its device may start
// serving) and gets its 9331 status report, then its own 9352 inventory push.
//
// Refusals: 1 a malformed payload or another PC than the session's; 3 a session the
// extension did not admit. A session that is not bound to an owner gets a new challenge
// with each 9330; nothing is recorded when the database work fails.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_inventory_request(VwbRequestContext& request,
                                                        std::string_view payload);

} // namespace kestrum
