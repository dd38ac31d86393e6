#include "linked_commands/linked_sender_gate.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::expected<PrivilegedSender, LinkCommandOutcome>
pass_linked_sender_gate(const UserDirectory* directory, const LinkCommandRow& row,
                        const LinkCommandOrigin& origin, const LinkFrame& frame) {
  if (!row.sender_level) {
    return std::unexpected(LinkCommandOutcome::NotExecuted);
  }
  const std::uint16_t type = frame.message_type;
  const LinkFieldsCheck& fields = row.fields_first;
  if (fields.reads != nullptr && !fields.reads(frame)) {
    if (!fields.event.empty()) {
      DiagnosticLine(fields.event)
          .field("error_id", "invalid-payload")
          .field("message_type", type)
          .emit();
    }
    return std::unexpected(fields.unread);
  }
  auto sender = resolve_link_command_sender(directory, origin, frame, *row.sender_level);
  if (sender) {
    return std::move(*sender);
  }
  const LinkSenderRefusal& refusal = row.refused_sender;
  if (!refusal.event.empty()) {
    DiagnosticLine(refusal.event)
        .field("error_id", sender_check_word(sender.error()))
        .field("message_type", type)
        .field("origin", origin.origin)
        .field("generation", origin.generation)
        .emit();
  }
  const LinkCommandOutcome outcome = sender_check_outcome(sender.error());
  return std::unexpected(refusal.outcome.value_or(outcome));
}

} // namespace kestrum
