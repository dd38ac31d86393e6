/*
 * Records a refused login of an unregistered user twice: as a row offered to the audit writer and
 * as an event published to the operation log. The builder takes the fields of both from one
 * redacted tree, so they agree on what is masked. The recorder offers the row first, waits a
 * bounded time for the answer, and then publishes the event with the audit outcome attached,
 * whatever that outcome was.
 */
#include "observability/unregistered_rejection.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/utc_millis.hpp"
#include "observability/operation_log_text.hpp"
#include "observability/redaction.hpp"

namespace kestrum {

std::optional<BuiltUnregisteredRejection>
build_unregistered_rejection(const UnregisteredRejection& rejection) {
  std::optional<std::string> stamp = format_utc_millis(unix_millis_of(rejection.time));
  if (!stamp) {
    return std::nullopt;
  }
  const std::string request_id = uuid_hyphenated(rejection.request_id);
  JsonValue::Object fields{
      {"requestId", JsonValue(request_id)},
      {"originServer", JsonValue(rejection.origin_server)},
      {"username", JsonValue(rejection.username)},
      {"sourceIp", JsonValue(ip_address_text(rejection.source_address))},
      {"clientName", JsonValue(rejection.client_name)},
      {"clientVersion",
       rejection.client_version ? JsonValue(*rejection.client_version) : JsonValue()},
      {"reasonKey", JsonValue("unregistered_login_not_allowed")},
      {"localizedReason", JsonValue(rejection.localized_reason)},
  };
  std::optional<JsonValue> redacted = redact_event_fields(JsonValue(std::move(fields)));
  if (!redacted) {
    // The tree was built as an object just above, and redaction returns a value for every object,
    // so getting here means a broken invariant.
    throw std::logic_error("fixed logger fields are redacted");
  }
  BuiltUnregisteredRejection built;
  // Copied, because the audit row below takes the string by move.
  built.event.timestamp_utc = *stamp;
  built.event.level = OperationLevel::Warning;
  built.event.category = OperationCategory::Login;
  built.event.message_key = "login.unregistered_rejected";
  built.event.actor = "anonymous";
  built.event.request_id = request_id;
  // Points into the redacted tree, so it has to be read, like the JSON text for the row, before
  // the tree is moved into the event.
  const std::string* username = nullptr;
  if (const JsonValue::Object* object = redacted->if_object()) {
    if (auto found = object->find("username"); found != object->end()) {
      username = found->second.if_string();
    }
  }
  built.audit_row = AuditWriteRequest{
      std::move(*stamp),
      "anonymous",
      std::string(audit_action_name(AuditAction::AuthenticationLoginUnregisteredRejected)),
      username != nullptr ? *username : std::string("[REDACTED]"),
      std::string(audit_outcome_word(AuditOutcome::Rejected)),
      redacted->to_json_text(),
  };
  built.event.fields = std::move(*redacted);
  return built;
}

// The rejection is taken by value because its time is still needed after the coroutine has been
// suspended.
boost::asio::awaitable<std::expected<PublishReceipt, OperationLogError>>
record_unregistered_rejection(OperationLog log, UnregisteredRejection rejection) {
  using namespace kestrum::race_operators;
  std::optional<BuiltUnregisteredRejection> built = build_unregistered_rejection(rejection);
  if (!built) {
    throw std::logic_error("validated login observation time");
  }
  auto [reply, answer] = make_one_shot<AuditWriteOutcome>();
  AuditWriteOutcome outcome = AuditWriteOutcome::WriterGone;
  // A value here means the row was refused at once, and the wait for a reply is skipped.
  std::optional<AuditWriteOutcome> refused =
      log.audit_writer()->offer(AuditWriteJob{built->audit_row, std::move(reply)});
  if (refused) {
    outcome = *refused;
  } else {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kAuditReplyWait);
    // Index 0 is the writer's reply and index 1 the timer; an empty reply counts as dropped.
    auto raced = co_await (answer.wait() || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) {
      outcome = AuditWriteOutcome::TimedOut;
    } else if (const std::optional<AuditWriteOutcome>& written = std::get<0>(raced)) {
      outcome = *written;
    } else {
      outcome = AuditWriteOutcome::ReplyDropped;
    }
  }
  // The outcome's numeric value is both the index into the counters and the byte published with
  // the event, so reordering the enum changes the meaning of both.
  log.audit_writer()->stats().requester[static_cast<std::size_t>(outcome)].fetch_add(1);
  co_return log.publish(std::move(built->event), rejection.time,
                        static_cast<std::uint8_t>(outcome));
}

} // namespace kestrum
