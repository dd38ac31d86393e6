#include "login/holders/ghost_eviction.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/registry/link_status_notices.hpp"
#include "links/session_hooks.hpp"
#include "login/after_login/multi_login_terminals.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/user_mode.hpp"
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
  (void)operator_notice_subscribers(runtime, protocol::kUserModeKill, text, kGhostLabel,
                                    std::move(fields));
}

// The operator notice of a ghost kill and its relay to the linked servers as a remote
// wallop, whatever the local delivery gave.
boost::asio::awaitable<void> tell_of_ghost_kill(const SessionRuntime& runtime,
                                                std::string_view actor, std::string_view ghost,
                                                NoticeFields wallop_fields) {
  const std::string reason(lookup_protocol_text(K::GHOST_KILL_WALLOP, runtime.language).text());
  std::string wallop =
      render_protocol_text(K::GHOST_KILL_WALLOP_2, runtime.language,
                           {{"actor", actor}, {"target", ghost}, {"reason", reason}});
  send_ghost_kill_notice(runtime, wallop, std::move(wallop_fields));
  SessionRuntime relay_runtime = runtime;
  co_await relay_remote_wallop(std::move(relay_runtime), std::move(wallop),
                               relayed_notice_category(protocol::kUserModeKill));
}

boost::asio::awaitable<void> broadcast_ghost_offline(const SessionRuntime& runtime,
                                                     std::string name) {
  const bool sent = co_await announce_user_offline(runtime, std::move(name));
  if (!sent) {
    DiagnosticLine("KESTRUM_GHOST_DEGRADED offline-broadcast").emit();
  }
}

bool remote_ghost_present(const SessionRuntime& runtime, const RemoteGhost& ghost) {
  if (!runtime.user_directory) {
    return false;
  }
  for (const NetworkUserView& entry : runtime.user_directory->remote_user_entries(ghost.nick)) {
    if (entry.link_id == ghost.link_id && entry.link_slot == ghost.link_slot) {
      return true;
    }
  }
  return false;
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

  co_await tell_of_ghost_kill(runtime, actor, target.name, std::move(wallop_fields));

  // The ghost may have left on its own while the notices went out: then there is
  // nothing left to close, and the prepared notice is dropped unsent.
  if (!runtime.registry || !runtime.registry->snapshot_by_session(target.handle)) {
    co_return;
  }
  // The user goes offline unless another of its terminals stays.
  if (close_all_terminals || runtime.registry->sibling_session_snapshots(target.handle).empty()) {
    std::string offline_name = target.name;
    co_await broadcast_ghost_offline(runtime, std::move(offline_name));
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

boost::asio::awaitable<void> evict_remote_ghost(const SessionRuntime& runtime,
                                                std::string actor, RemoteGhost target,
                                                NoticeFields wallop_fields) {
  co_await tell_of_ghost_kill(runtime, actor, target.nick, std::move(wallop_fields));
  if (!remote_ghost_present(runtime, target)) {
    co_return;
  }
  std::string offline_name = target.nick;
  co_await broadcast_ghost_offline(runtime, std::move(offline_name));
  // The directory removes the entry only while that link and slot still own it, and
  // the user's channels are told of the part by the channel registry.
  const bool removed = runtime.user_directory->remove_remote_user(
      target.nick, target.link_id, target.link_slot, runtime.channel_registry.get());
  if (removed && runtime.hotlist) {
    runtime.hotlist->notify_hotlist_watchers(target.nick, false, 0);
  }
}

} // namespace kestrum
