#include "login/ghost_eviction.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "links/session_hooks.hpp"
#include "login/multi_login_terminals.hpp"
#include "protocol/notice.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

constexpr std::string_view kGhostLabel = "KESTRUM_GHOST_DEGRADED";

// The kill notice, framed for the ghost, with the queue slot it will take; none (after
// the degraded line) when it cannot be framed or the ghost's queue has no slot for it.
struct PreparedKillNotice {
  protocol::SharedBytes frame;
  OutboxSlotPermit slot;
};

std::optional<PreparedKillNotice> prepare_kill_notice(const SessionRuntime& runtime,
                                                      const GhostTerminal& ghost,
                                                      std::string_view actor) {
  const std::string text =
      render_protocol_text(K::GHOST_TARGET_KICK, runtime.language, {{"actor", actor}});
  auto frame = protocol::encode_error_message(protocol::encode_session_text(ghost.utf8, text),
                                              runtime.max_payload);
  if (!frame) {
    DiagnosticLine("KESTRUM_GHOST_DEGRADED target-notice").emit();
    return std::nullopt;
  }
  auto slot = ghost.outbox.reserve_slot();
  if (!slot) {
    DiagnosticLine("KESTRUM_GHOST_DEGRADED target-notice").emit();
    return std::nullopt;
  }
  return PreparedKillNotice{std::move(*frame), std::move(*slot)};
}

void send_ghost_kill_notice(const SessionRuntime& runtime, std::string_view text,
                            NoticeFields fields) {
  PrivilegedNoticeRecipients recipients =
      runtime.registry ? operator_notice_recipient_list(*runtime.registry, kNoticeCategoryKill)
                       : PrivilegedNoticeRecipients(std::unexpected(RecipientLookupFailed{}));
  const PrivilegedNotifier notifier = privileged_notifier(runtime);
  (void)send_privileged_notice(notifier, kNoticeCategoryKill, std::move(recipients), text,
                               kGhostLabel, std::move(fields));
}

} // namespace

GhostTerminal ghost_terminal_of(const SessionSnapshot& snapshot) {
  return GhostTerminal{snapshot.handle, snapshot.identity.name,
                       snapshot.identity.text_encoding != 0, snapshot.outbox, snapshot.control};
}

boost::asio::awaitable<void> evict_ghost(const SessionRuntime& runtime, std::string actor,
                                         GhostTerminal target, NoticeFields wallop_fields,
                                         DepartureMark departure_mark, bool close_all_terminals) {
  std::optional<PreparedKillNotice> kill_notice = prepare_kill_notice(runtime, target, actor);

  std::vector<SessionSnapshot> siblings;
  if (close_all_terminals) {
    if (runtime.registry) {
      siblings = runtime.registry->sibling_session_snapshots(target.handle);
    } else {
      DiagnosticLine("KESTRUM_MULTI_LOGIN_DEGRADED").field("error_id", "other-terminals").emit();
    }
  }

  const std::string reason(lookup_protocol_text(K::GHOST_KILL_WALLOP, runtime.language).text());
  std::string wallop = render_protocol_text(
      K::GHOST_KILL_WALLOP_2, runtime.language,
      {{"actor", actor}, {"target", target.name}, {"reason", reason}});
  send_ghost_kill_notice(runtime, wallop, std::move(wallop_fields));
  // Linked servers hear of the kill whatever the local delivery gave.
  SessionRuntime relay_runtime = runtime;
  co_await relay_remote_wallop(std::move(relay_runtime), std::move(wallop), kRemoteWallopGhostKill);

  // The ghost may have left on its own while the notices went out: then there is
  // nothing left to close, and the prepared notice is dropped unsent.
  if (!runtime.registry || !runtime.registry->snapshot_by_session(target.handle)) {
    co_return;
  }

  runtime.registry->post_close_request(target.handle, departure_mark.kind, departure_mark.detail);
  if (kill_notice) {
    // The slot was reserved beforehand: the notice goes in whatever the byte budget says.
    OutboxMessage message;
    message.kind = OutboxMessage::Kind::FinalNotice;
    message.frames.push_back(std::move(kill_notice->frame));
    force_push_to_terminal(std::move(kill_notice->slot), std::move(message));
  } else {
    target.control.raise();
  }
  close_terminals_after_ghost_kill(runtime, siblings, false, actor);
}

} // namespace kestrum
