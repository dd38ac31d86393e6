/*
 * Records an operator notice once and then delivers it to each recipient separately, since code
 * pages can differ between terminals. Failures after the recording become diagnostic lines and a
 * false result. render_cloak_notice prepares a text and fields that fit send_privileged_notice,
 * whose self-action step relies on the flag set there.
 */
#include "texts/privileged_notice.hpp"

#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

void report(std::string_view event_label, std::string_view stage) {
  std::string line(event_label);
  line += ' ';
  line += stage;
  DiagnosticLine(line).emit();
}

} // namespace

bool send_privileged_notice(const PrivilegedNotifier& notifier,
                            std::optional<std::uint64_t> category,
                            PrivilegedNoticeRecipients recipients, std::string_view text,
                            std::string_view event_label, std::optional<NoticeFields> fields) {
  if (notifier.operation_log) {
    // The log's actor is the console name, or empty without a callable; whoever caused the notice
    // is named in `fields`.
    const std::string actor = notifier.console_name ? notifier.console_name() : std::string();
    if (fields) {
      // Done only for the log; the text sent to recipients does not change.
      fields = NoticeFields::attribute_self_action(std::move(*fields), notifier.own_name);
    }
    notifier.operation_log(actor, category, text, fields);
  }
  if (!recipients) {
    report(event_label, "wallop-recipients");
    return false;
  }
  bool all_delivered = true;
  for (const PrivilegedNoticeRecipient& recipient : *recipients) {
    auto bytes = protocol::encode_session_text_strict(recipient.utf8, text);
    if (!bytes) {
      report(event_label, "wallop-encoding");
      all_delivered = false;
      continue;
    }
    auto frame = protocol::encode_error_message(*bytes, notifier.max_payload);
    if (!frame) {
      report(event_label, "wallop-frame");
      all_delivered = false;
      continue;
    }
    // A recipient without a delivery callable counts as a refused delivery; testing it first
    // avoids calling an empty std::function, which would throw.
    if (!recipient.deliver || !recipient.deliver(std::move(*frame))) {
      report(event_label, "wallop-delivery");
      all_delivered = false;
    }
  }
  return all_delivered;
}

std::pair<std::string, NoticeFields> render_cloak_notice(ProtocolLanguage language,
                                                         std::string_view target, bool cloaked,
                                                         std::string_view actor) {
  std::string text =
      render_protocol_text(cloaked ? ProtocolTextKey::CLOAKED : ProtocolTextKey::UNCLOAKED,
                           language, {{"username", target}});
  // The kind is 3 for cloaked and 4 for uncloaked. The 1 lets the notifier's own name replace the
  // actor when users cloak themselves.
  return {std::move(text), NoticeFields(cloaked ? 3 : 4, 1, actor, target)};
}

} // namespace kestrum
