/*
 * Turns one refused login into a single redacted text, hands it to the wallop recipients of this
 * server and then to the linked servers, and decides whether the feature is ready to run.
 * unregistered_login_wallop builds the text first, so a text that cannot be framed reaches nobody;
 * otherwise local delivery comes before forwarding. The delivery counts go back to the caller and,
 * when the runtime holds a ready handle, into the log's wallop counters through the probe. The
 * readiness check asks the same kind of probe for the log's state.
 */
#include "login/refusals/unregistered_login_wallop.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "delivery/egress/notice_fan_out.hpp"
#include "links/link_runtime.hpp"
#include "observability/redaction.hpp"
#include "persistence/database/database.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/hook_slot.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using K = ProtocolTextKey;

std::optional<std::string> build_unregistered_login_wallop(ProtocolLanguage language,
                                                           std::size_t max_payload,
                                                           const UnregisteredLoginAttempt& attempt) {
  // Each value is redacted as the operation log redacts the same attempt's fields: a
  // client text such as "x token=abc" must not show its secret to the operators when
  // the log and the audit row hide it.
  std::string client_info = redact_text(attempt.client);
  // Client and version are redacted apart and then joined, so client "abc" with version "1.2"
  // reads "abc 1.2"; without a version no trailing space is left.
  if (attempt.client_version) {
    client_info.append(" ").append(redact_text(*attempt.client_version));
  }
  const std::string origin_server = redact_text(attempt.origin_server);
  const std::string username = redact_text(attempt.username);
  const std::string source_ip = ip_address_text(attempt.source_ip);
  const std::string reason =
      redact_text(lookup_protocol_text(K::UNREGISTERED_AUTH_REJECTION, language).text());
  std::string text = render_protocol_text(K::UNREGISTERED_LOGIN_WALLOP, language,
                                          {{"origin_server", origin_server},
                                           {"username", username},
                                           {"source_ip", source_ip},
                                           {"client_info", client_info},
                                           {"localized_reason", reason}});
  // Both encodings are tried because the same text differs in length: a full-width kana takes two
  // bytes in CP932 and three in UTF-8. The trial frames are thrown away and the unencoded text is
  // returned.
  for (const bool utf8 : {false, true}) {
    if (!protocol::encode_error_message(protocol::encode_session_text(utf8, text), max_payload)) {
      return std::nullopt;
    }
  }
  return text;
}

namespace {

class LogWallopProbe final : public OperationLogProbe {
public:
  explicit LogWallopProbe(OperationLog log) : log_(std::move(log)) {}

  bool inner_lock_broken() const override { return log_.inner_lock_broken(); }
  Health health() const override {
    const OperationLogHealth health = log_.health();
    // With both writers unhealthy, the file writer is the one reported.
    if (health.file_unhealthy) {
      return Health::FileWriterUnhealthy;
    }
    return health.operation_unhealthy ? Health::AuditWriterUnhealthy : Health::Healthy;
  }
  void record_wallop_dispatch(const WallopDispatch& dispatch) const override {
    WallopCounters& counters = log_.wallop_counters();
    // A dispatch counts as degraded once, however many recipients were missed, while the counters
    // below add up recipients. They are separate additions, so a reader may see one raised before
    // the next.
    if (dispatch.stale != 0 || dispatch.full != 0 || dispatch.closed != 0) {
      counters.dispatches_degraded.fetch_add(1);
    }
    counters.attempted.fetch_add(dispatch.attempted);
    counters.enqueued.fetch_add(dispatch.enqueued);
    counters.stale.fetch_add(dispatch.stale);
    counters.full.fetch_add(dispatch.full);
    counters.closed.fetch_add(dispatch.closed);
  }

private:
  OperationLog log_;
};

void deliver_unregistered_wallop(const SessionRuntime& runtime, const std::string& text,
                                 UnregisteredWallopCounts& counts) {
  const std::vector<SessionRecipient> recipients = runtime.registry->wallop_recipients();
  // Proven to frame in both code pages above.
  const auto delivered = fan_out_notice(recipients, text, runtime.max_payload);
  // An empty result leaves the counts at zero, which the stale figure below turns into all
  // recipients missed.
  if (delivered) {
    counts.sent = delivered->queued;
    counts.full = delivered->full;
    counts.closed = delivered->closed;
  }
  if (runtime.unregistered_notice) {
    OperationLogProbe::WallopDispatch dispatch;
    dispatch.attempted = recipients.size();
    dispatch.enqueued = counts.sent;
    dispatch.full = counts.full;
    dispatch.closed = counts.closed;
    // Stale is the remainder that no other count explains: 5 recipients with 3 sent, 1 full and 0
    // closed leave 1. The min caps the sum at attempted, as an unsigned subtraction below zero
    // would wrap to a huge number.
    dispatch.stale = dispatch.attempted - std::min(dispatch.attempted,
                                                   counts.sent + counts.full + counts.closed);
    runtime.unregistered_notice->probe->record_wallop_dispatch(dispatch);
  }
}

std::shared_ptr<UnregisteredWallopForwarder> upgraded_wallop_forwarder(const SessionRuntime& runtime) {
  return installed_hook(runtime.unregistered_wallop_forwarder);
}

} // namespace

std::shared_ptr<const OperationLogProbe> operation_log_probe(OperationLog log) {
  return std::make_shared<const LogWallopProbe>(std::move(log));
}

std::string_view unregistered_notice_stage_id(UnregisteredNoticeStage stage) noexcept {
  switch (stage) {
  case UnregisteredNoticeStage::Schema:
    return "schema";
  case UnregisteredNoticeStage::UserState:
    return "user_state";
  case UnregisteredNoticeStage::ProtocolCatalog:
    return "protocol_catalog";
  case UnregisteredNoticeStage::Replay:
    return "replay";
  case UnregisteredNoticeStage::LogRoot:
    return "log_root";
  case UnregisteredNoticeStage::AuditWorker:
    return "audit_worker";
  case UnregisteredNoticeStage::FileWorker:
    return "file_worker";
  // Leaves the switch for the return below it, which also gives a value outside the enum an
  // answer.
  case UnregisteredNoticeStage::SessionRegistry:
    break;
  }
  return "session_registry";
}

std::expected<void, UnregisteredNoticeStage>
check_unregistered_notice_readiness(const UnregisteredNoticeInputs& inputs) {
  using Stage = UnregisteredNoticeStage;
  if (!probe_main_schema(inputs.database)) {
    return std::unexpected(Stage::Schema);
  }
  if (!probe_user_state_schema(inputs.database)) {
    return std::unexpected(Stage::UserState);
  }
  for (const ProtocolTextKey key : {K::UNREGISTERED_AUTH_REJECTION, K::UNREGISTERED_LOGIN_WALLOP}) {
    if (lookup_protocol_text(key, inputs.language).text().empty()) {
      return std::unexpected(Stage::ProtocolCatalog);
    }
  }
  // A null probe must be ruled out before the tests below call it.
  if (!inputs.operation_log) {
    return std::unexpected(Stage::LogRoot);
  }
  if (inputs.operation_log->inner_lock_broken()) {
    return std::unexpected(Stage::Replay);
  }
  switch (inputs.operation_log->health()) {
  case OperationLogProbe::Health::FileWriterUnhealthy:
    return std::unexpected(Stage::FileWorker);
  case OperationLogProbe::Health::AuditWriterUnhealthy:
    return std::unexpected(Stage::AuditWorker);
  case OperationLogProbe::Health::Healthy:
    break;
  }
  // A registry is enough: its recipient list is read under a lock that is never left
  // broken, so a list taken here only to show it can be taken would prove nothing.
  if (!inputs.session_registry) {
    return std::unexpected(Stage::SessionRegistry);
  }
  // A limit of 0 shares the stage of an empty text, so "protocol_catalog" can mean either; this
  // one shows only after the log and the registry have passed.
  if (inputs.max_payload == 0) {
    return std::unexpected(Stage::ProtocolCatalog);
  }
  return {};
}

// The attempt is taken by value so that it lives in the coroutine's frame; the runtime is a
// reference and must outlive the awaited call.
boost::asio::awaitable<std::optional<UnregisteredWallopCounts>>
unregistered_login_wallop(const SessionRuntime& runtime, UnregisteredLoginAttempt attempt) {
  const std::optional<std::string> text =
      build_unregistered_login_wallop(runtime.language, runtime.max_payload, attempt);
  if (!text) {
    co_return std::nullopt;
  }
  // Stays at zero without a registry. The caller still gets counts then, since an empty result is
  // kept for a text that could not be built.
  UnregisteredWallopCounts counts;
  if (runtime.registry) {
    deliver_unregistered_wallop(runtime, *text, counts);
  }
  // The linked servers hear of it through the forwarder the link side installed, if any.
  std::shared_ptr<UnregisteredWallopForwarder> forwarder = upgraded_wallop_forwarder(runtime);
  // The local shared_ptr keeps the forwarder alive across the co_await, even if the slot is
  // emptied or refilled meanwhile.
  if (forwarder) {
    std::string notice = *text;
    // The count of links reached tells the notice nothing more: it is done either way.
    auto forwarded = forwarder->forward_unregistered_login_wallop(std::move(notice), runtime.max_payload);
    (void)co_await std::move(forwarded);
  }
  co_return counts;
}

} // namespace kestrum
