#pragma once

// The ban messages a linked server sends, carried out here so the ban lists of linked
// servers stay in step (payloads are OpenNap words; numbers are an optional "+" and
// decimal digits, 8022's duration may also start with "-"):
//
//   8021 mask admin banned-at expires-at reason...   a ban as the linked server records
//        it; the reason is the rest of the payload. Banned-at 0, or an expiry already
//        past, stores nothing. Stored with the given times and admin; no notice.
//   8022 mask server duration reason                 a timed ban the linked server issues
//        now. A duration that is not a number or below 1 stores nothing. Stored from now
//        (the expiry clamped to the last instant the store can write), admin "server: "
//        and the server name; a new ban tells the operators (text 284, ban notice
//        category) while the runtime's linked-ban notice switch is on.
//   8030 user address                                a linked server refused a user that
//        one of our bans caught: the first ban in force that matches gets the attempt.
//
// apply_linked_ban answers true when the message was carried out or needed nothing
// (a ban that already exists counts as carried out), false for an invalid payload, a
// store failure, another message type, or a runtime without a login authority (the
// payload rules are linked_ban_payload.hpp's). The
// store work runs on the login authority's blocking pool. Nothing is relayed further.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_runtime.hpp"

namespace kestrum {

// `payload` as received over the link, in UTF-8.
[[nodiscard]] boost::asio::awaitable<bool>
apply_linked_ban(const SessionRuntime& runtime, std::uint16_t message_type, std::string payload);

} // namespace kestrum
