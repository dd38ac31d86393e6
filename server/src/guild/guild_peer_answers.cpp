#include "guild/guild_peer_answers.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/privileged_notice.hpp"

namespace kestrum {

namespace {

// The searches and browses open on the session end as at its end; the peer reads their
// cancels once it runs again, and does not answer them then.
void end_open_queries(GuildService& guild, const GuildPeerLink& link) {
  if (!link.pending_queries) {
    return;
  }
  const std::string origin = guild.local_identity().server_name;
  for (auto& [id, sink] : link.pending_queries->take_open()) {
    if (sink) {
      sink->deliver(GuildPeerGone{link.hostname, id});
    }
    if (!link.sender.send(protocol::GuildQueryCancel{origin, id})) {
      guild.disconnect_overflowed_peer(link.peer_key);
    }
  }
}

void tell_operators(const GuildService& guild, const GuildPeerLink& link, bool stalled, std::uint64_t seconds) {
  if (!guild.sessions()) {
    return;
  }
  const std::string server = guild.local_identity().server_name;
  PrivilegedNotifier notifier;
  notifier.operation_log = admin_action_recorder(guild.operation_log(), server);
  notifier.own_name = server;
  notifier.max_payload = guild.max_payload();
  NoticeFields fields(notice_kind_id(stalled ? NoticeKind::LinkStalled : NoticeKind::LinkAnswering), 0, server,
                      link.hostname);
  if (stalled) {
    fields.fields.emplace_back(notice_field_id(NoticeField::Elapsed), std::to_string(seconds));
  }
  (void)send_privileged_notice(notifier, protocol::kUserModeServer,
                               operator_notice_recipient_list(*guild.sessions(), protocol::kUserModeServer),
                               render_server_answer_notice(guild.language(), link.hostname, stalled, seconds),
                               "KESTRUM_GUILD_NOTICE_DEGRADED", std::move(fields));
}

} // namespace

void note_guild_peer_answers(GuildService& guild, const GuildPeerLink& link, GuildDirection direction,
                             PeerAnswerChange change, std::chrono::steady_clock::duration length) {
  if (change == PeerAnswerChange::None) {
    return;
  }
  const bool stalled = change == PeerAnswerChange::Stalled;
  if (!guild.mark_peer_stalled(link.peer_key, link.generation, stalled)) {
    return;
  }
  if (stalled) {
    end_open_queries(guild, link);
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
  DiagnosticLine(stalled ? "KESTRUM_GUILD_STALLED" : "KESTRUM_GUILD_ANSWERING")
      .field("peer", link.hostname)
      .field("direction", direction_name(direction))
      .field(stalled ? "silent_ms" : "stalled_ms", millis)
      .emit();
  tell_operators(guild, link, stalled, static_cast<std::uint64_t>(millis < 0 ? 0 : millis / 1000));
}

} // namespace kestrum
