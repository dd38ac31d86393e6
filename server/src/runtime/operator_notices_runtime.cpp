/*
 * Collects operator notices from the runtime record and either sends them to operators or writes
 * them to the operation log. The server-link notice goes through
 * operator_notice_privileged_target, and that one and the configuration-variable notice both end
 * in operator_notice_subscribers. There the registry supplies the recipients, a notifier is built
 * anew for the call, and send_privileged_notice gets both. record_console_wallop takes a separate
 * path: it uses only the notifier's recorder and console name and looks up no recipients.
 */
#include "runtime/operator_notices_runtime.hpp"

#include <utility>
#include <vector>

#include "observability/operation_log.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

constexpr std::string_view kTargetMutationLabel = "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED";
constexpr std::string_view kConfigVariableLabel = "KESTRUM_CONFIG_VARIABLE_WALLOP_DEGRADED";
// Kind numbers for the fields of operator_notice_server_link. notice_display_document maps such a
// number back to a kind, and a number it cannot map leaves the log record without a document.
constexpr std::uint8_t kServerDelinkKind = 36;
constexpr std::uint8_t kServerKillKind = 37;

} // namespace

PrivilegedNotifier privileged_notifier(const SessionRuntime& runtime) {
  PrivilegedNotifier notifier;
  notifier.own_name = runtime.server_name;
  // The closure reads the cell each time it is called, so the console name is the one at the time
  // of use, while own_name is fixed when the notifier is built.
  notifier.console_name = [cell = runtime.console_username] { return cell.read(); };
  notifier.max_payload = runtime.max_payload;
  notifier.operation_log = admin_action_recorder(runtime.operation_log, runtime.server_name);
  return notifier;
}

AdminActionRecorder admin_action_recorder(std::shared_ptr<const OperationLog> log,
                                          std::string server_name) {
  // An empty recorder, not one that does nothing: whoever calls it must test it first, as
  // record_console_wallop does.
  if (!log) {
    return {};
  }
  // The closure holds its own share of the log and its own copy of the server name, so it can
  // outlive the runtime record it was built from.
  return [log = std::move(log), server_name = std::move(server_name)](
             std::string_view actor, std::optional<std::uint64_t> category,
             std::string_view detail, const std::optional<NoticeFields>& fields) {
    log->record_admin_action(actor, category, std::string(detail),
                             fields ? notice_display_document(*fields, server_name)
                                    : std::nullopt);
  };
}

std::optional<JsonValue> notice_display_document(const NoticeFields& fields,
                                                 std::string_view server_name) {
  const std::optional<NoticeKind> kind = notice_kind_from_index(fields.kind);
  if (!kind) {
    return std::nullopt;
  }
  JsonValue::Array details;
  // An upper bound, as unknown ids are skipped below: three fields of which one id is unknown give
  // two details.
  details.reserve(fields.fields.size());
  for (const auto& [id, value] : fields.fields) {
    if (const std::optional<NoticeField> field = notice_field_from_index(id)) {
      details.emplace_back(JsonValue::Object{{"field", JsonValue(notice_field_name(*field))},
                                             {"value", JsonValue(value)}});
    }
  }
  // sourceName keeps the actor as given, so an empty actor yields sourceKind "server" beside an
  // empty sourceName.
  return JsonValue(JsonValue::Object{
      {"details", JsonValue(std::move(details))},
      {"kind", JsonValue(notice_kind_name(*kind))},
      {"sourceKind", JsonValue(fields.actor.empty() || fields.actor == server_name ? "server"
                                                                                   : "actor")},
      {"sourceName", JsonValue(fields.actor)},
      {"target", JsonValue(fields.target)},
  });
}

PrivilegedNoticeRecipients notice_recipients_from(std::vector<SessionRecipient> list,
                                                  const SessionHandle& except) {
  std::vector<PrivilegedNoticeRecipient> recipients;
  for (SessionRecipient& recipient : list) {
    // The second test matters when `except` is the default handle: without it, an entry whose own
    // handle is still the default would be left out as well.
    if (recipient.handle == except && except != SessionHandle{}) {
      continue;
    }
    PrivilegedNoticeRecipient out;
    out.utf8 = recipient.identity.text_encoding == 1;
    // The outbox moves out of the list entry into the closure, so each recipient owns its sender
    // and `list` is used up. Any status other than Sent, not just a full budget, comes back as
    // false.
    out.deliver = [outbox = std::move(recipient.outbox)](protocol::SharedBytes frame) {
      OutboxMessage message;
      message.frames.push_back(std::move(frame));
      return try_send_within_byte_budget(outbox, std::move(message)).status ==
             OutboxSendStatus::Sent;
    };
    recipients.push_back(std::move(out));
  }
  return recipients;
}

PrivilegedNoticeRecipients operator_notice_recipient_list(const SessionRegistry& registry,
                                                          std::uint64_t mask) {
  return notice_recipients_from(registry.operator_notice_recipients(mask));
}

bool operator_notice_subscribers(const SessionRuntime& runtime,
                                 std::optional<std::uint64_t> category, std::string_view text,
                                 std::string_view event_label, std::optional<NoticeFields> fields) {
  // No category becomes mask 0, which has no bit an operator's mode mask could share, so nobody is
  // filtered out. The optional itself is still passed on below, which keeps "no category" distinct
  // from a category of 0. A missing registry gives an error instead of an empty list, which would
  // look like having nobody to tell.
  PrivilegedNoticeRecipients recipients =
      runtime.registry ? operator_notice_recipient_list(*runtime.registry, category.value_or(0))
                       : PrivilegedNoticeRecipients(std::unexpected(RecipientLookupFailed{}));
  const PrivilegedNotifier notifier = privileged_notifier(runtime);
  return send_privileged_notice(notifier, category, std::move(recipients), text, event_label,
                                std::move(fields));
}

bool operator_notice_privileged_target(const SessionRuntime& runtime,
                                       std::optional<std::uint64_t> category, std::string_view text,
                                       std::optional<NoticeFields> fields) {
  return operator_notice_subscribers(runtime, category, text, kTargetMutationLabel,
                                     std::move(fields));
}

bool operator_notice_server_link(const SessionRuntime& runtime, bool delink_requested,
                                 std::string_view actor, std::string_view host_name) {
  const K key = delink_requested ? K::SERVER_DELINK_REQUESTED : K::SERVER_KILLED;
  const std::string text =
      render_protocol_text(key, runtime.language, {{"actor", actor}, {"hostname", host_name}});
  // Actor and host name are stored apart from the rendered text, so the log document carries them
  // whatever the protocol language is.
  NoticeFields fields(delink_requested ? kServerDelinkKind : kServerKillKind, 1, actor, host_name);
  // Both cases share the category and the label; the text and the kind, 36 or 37, tell them apart.
  return operator_notice_privileged_target(runtime, protocol::kUserModeServer, text,
                                           std::move(fields));
}

void operator_notice_config_variable(const SessionRuntime& runtime, std::string_view text,
                                     NoticeFields fields) {
  (void)operator_notice_subscribers(runtime, protocol::kUserModeVar, text, kConfigVariableLabel,
                                    std::move(fields));
}

void record_console_wallop(const SessionRuntime& runtime, std::string_view sender,
                           std::string_view text) {
  const std::string line = render_protocol_text(K::CONSOLE_BROADCAST_LINE, runtime.language,
                                                {{"sender", sender}, {"text", text}});
  const PrivilegedNotifier notifier = privileged_notifier(runtime);
  if (!notifier.operation_log) {
    return;
  }
  const std::string console = notifier.console_name ? notifier.console_name() : std::string();
  // Without fields the record gets no display document. The sender is not the actor here and
  // appears only inside the rendered line.
  notifier.operation_log(console, protocol::kUserModeWallop, line, std::nullopt);
}

} // namespace kestrum
