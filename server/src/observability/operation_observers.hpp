#pragma once

// Observers that turn what other parts see into operation events, never failing their
// caller because of the log: a failed record writes one
// "KESTRUM_OPERATION_LOG_DEGRADED event=<key>" line and is dropped.
//
// record_linked_session: a user who arrives (login.accepted) or leaves (logout.completed)
// through a server link, with the name of the linked server the user is behind when its
// route is known. A departure carries no reason, unless an operator killed the user: then
// its reason is "killed". The link inbound side calls it; a user it marks do-not-record
// (and a server without a log) records nothing; a route lookup that failed writes
// "KESTRUM_OPERATION_LOG_DEGRADED event=<key> error_id=server-name" and records nothing.

#include <expected>
#include <optional>
#include <string>

#include "core/network_address.hpp"
#include "observability/operation_log.hpp"

namespace kestrum {

// The route lookup of the link a user is behind could not be done (its lock is broken).
struct LinkRouteLookupFailed {};

struct LinkedSessionUser {
  std::string username;
  std::string client;
  IpAddress address;
  // The linked server's name; none when the link has no return route.
  std::expected<std::optional<std::string>, LinkRouteLookupFailed> server = std::nullopt;
  bool do_not_record = false;
  // The user left through an operator's kill, on this server or on its own (a departure
  // only; an arrival ignores it).
  bool killed = false;
};

// `log` may be null (a server without an operation log).
void record_linked_session(const OperationLog* log, const LinkedSessionUser& user, bool arrival);

} // namespace kestrum
