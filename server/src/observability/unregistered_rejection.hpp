#pragma once

// The double record of a login refused because the server admits only registered users:
// an `audit_events` row ("authentication.login.unregistered_rejected", actor
// "anonymous", outcome "rejected") written by the operation log's audit writer, and the
// event "login.unregistered_rejected" (warning, category login, actor "anonymous", the
// attempt's request id), both from the same redacted fields:
//   clientName, clientVersion (or null), localizedReason, originServer,
//   reasonKey "unregistered_login_not_allowed", requestId, sourceIp, username.
// The login side tells the moderators afterwards (login/refusals/unregistered_login_wallop.hpp).

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "core/uuid.hpp"
#include "observability/operation_log.hpp"

namespace kestrum {

// One refused attempt, as the login side saw it. Texts are UTF-8.
struct UnregisteredRejection {
  std::string origin_server;
  std::string username;
  std::string client_name;
  std::string localized_reason; // the refusal text shown to the user
  std::optional<std::string> client_version;
  Uuid request_id;
  std::chrono::system_clock::time_point time;
  IpAddress source_address;
};

struct BuiltUnregisteredRejection {
  OperationEvent event; // redacted
  AuditWriteRequest audit_row;
};

// The event and its audit row; none when `time` has no four-digit-year text.
[[nodiscard]] std::optional<BuiltUnregisteredRejection>
build_unregistered_rejection(const UnregisteredRejection& rejection);

// The longest the recorder waits for the audit writer's answer.
inline constexpr std::chrono::seconds kAuditReplyWait{2};

// Hands the audit row to the log's audit writer and waits for its answer (at most
// kAuditReplyWait, without blocking the thread), counts the outcome, then publishes the
// event with that outcome in the receipt. Nothing here fails the refusal itself: an
// audit problem is an outcome code (2 to 8), a publish failure the error.
[[nodiscard]] boost::asio::awaitable<std::expected<PublishReceipt, OperationLogError>>
record_unregistered_rejection(OperationLog log, UnregisteredRejection rejection);

} // namespace kestrum
