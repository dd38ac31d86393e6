/*
 * Turns one decoded frame into calls on the target port, an answer to the peer, or a step for the
 * session to run. The checks come first and may end the matter; then ping, close and peer error
 * are dealt with, then the acting user is looked up, and only then is the message routed by its
 * type. An empty step means the session goes on with nothing left to do. The announcement count in
 * the session is the only state kept from one frame to the next.
 */
#include "guild/guild_frame_routing.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "guild/guild_peer_checks.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;

namespace {

enum : std::uint8_t { kUnknownUser = 13, kNotServed = 3 };

// `type` is the type of the frame being refused, so the peer can tell what the error is about.
void answer_error(GuildFrameTarget& target, std::uint16_t type, std::uint8_t code) {
  const protocol::GuildMessage error = protocol::GuildPeerError{type, code, {}};
  (void)target.send_to_peer(error); // a refused answer is dropped
}

// The answer to a transfer request while no transfer provider serves it.
void answer_unserved(const GuildFrameSession& session, GuildFrameTarget& target,
                     const protocol::GuildMessage& message) {
  // The failure carries back the request's own nick, recipient and filename, so that the asker can
  // match it to what it asked for.
  const std::string server(session.local_server);
  protocol::GuildMessage answer;
  if (const auto* download = std::get_if<protocol::GuildDownloadRequest>(&message)) {
    answer = protocol::GuildUploadFailed{server, download->from, kNotServed, download->to, download->filename};
  } else if (const auto* ack = std::get_if<protocol::GuildFirewalledDownloadAck>(&message)) {
    answer = protocol::GuildUploadFailed{server, ack->entry.nick, kNotServed, ack->to, ack->entry.filename};
  } else {
    // Whatever is not a request gets no reply, so a failure sent by the peer is never met with
    // another failure.
    return;
  }
  (void)target.send_to_peer(answer);
}

GuildFrameStep ending(GuildFailure failure) {
  GuildFrameStep step;
  step.end = std::move(failure);
  return step;
}

} // namespace

GuildFrameStep route_guild_frame(protocol::GuildFrameOutcome& outcome, GuildFrameSession& session,
                                 GuildFrameTarget& target) {
  const GuildFrameVerdict verdict = check_guild_frame(outcome, session.hostname, session.capabilities);
  if (verdict.kind == GuildFrameVerdict::Kind::Ignore) {
    return {};
  }
  if (verdict.kind == GuildFrameVerdict::Kind::Answer) {
    answer_error(target, verdict.type, verdict.code);
    return {};
  }
  // std::get throws if the outcome holds no message, so the checks must have given Ignore or
  // Answer for such an outcome.
  protocol::GuildMessage& message = std::get<protocol::GuildMessage>(outcome);
  if (const auto* ping = std::get_if<protocol::GuildPing>(&message)) {
    const protocol::GuildMessage pong = protocol::GuildPong{ping->cookie};
    // Unlike an error answer, a pong may not be dropped: the peer would take this side for silent.
    if (!target.send_to_peer(pong)) {
      return ending(
          GuildFailure::local(protocol::GuildCloseKind::ResourceLimit, "send-queue-overflow", target.unix_seconds()));
    }
    return {};
  }
  if (const auto* close = std::get_if<protocol::GuildClose>(&message)) {
    return ending(GuildFailure::remote(close->reason, close->description, target.unix_seconds()));
  }
  if (const auto* error = std::get_if<protocol::GuildPeerError>(&message)) {
    DiagnosticLine("KESTRUM_GUILD_PEER_ERROR")
        .field("peer", session.hostname)
        .field("target_type", error->target_type)
        .field("reason", error->code)
        .field("detail", error->description)
        .emit();
    return {};
  }
  if (verdict.kind == GuildFrameVerdict::Kind::Session) {
    return {}; // a pong
  }
  std::optional<GuildUser> actor;
  // The channel branches below dereference `actor` without a test, so the checks must name an
  // acting nick for joins, parts, texts and emotes. A new branch that uses it needs the same.
  if (verdict.acting_nick) {
    actor = target.announced_user(*verdict.acting_nick);
    if (!actor) {
      answer_error(target, verdict.type, kUnknownUser);
      return {};
    }
  }
  if (auto* cluster = std::get_if<protocol::GuildClusterServers>(&message)) {
    target.store_cluster(std::move(cluster->servers));
  } else if (auto* announce = std::get_if<protocol::GuildUserAnnounce>(&message)) {
    // Counted when routed, before the session looks up the account, so an announcement counts
    // whatever comes of it and a nick announced twice counts twice.
    ++session.announced_users;
    GuildFrameStep step;
    step.announce = std::move(*announce);
    return step;
  } else if (const auto* departure = std::get_if<protocol::GuildUserDeparture>(&message)) {
    target.depart_user(departure->nick);
  } else if (const auto* sync = std::get_if<protocol::GuildUserSyncComplete>(&message)) {
    // After three announcements a count of 3 passes quietly and a count of 4 writes the line.
    // Either way the session goes on.
    if (sync->count != session.announced_users) {
      DiagnosticLine("KESTRUM_GUILD_SYNC_COUNT_MISMATCH")
          .field("peer", session.hostname)
          .field("announced", sync->count)
          .field("received", session.announced_users)
          .emit();
    }
  } else if (const auto* join = std::get_if<protocol::GuildChannelJoin>(&message)) {
    target.apply_channel_membership(*actor, join->ch, true);
  } else if (const auto* part = std::get_if<protocol::GuildChannelPart>(&message)) {
    target.apply_channel_membership(*actor, part->ch, false);
  } else if (const auto* text = std::get_if<protocol::GuildChannelText>(&message)) {
    target.deliver_channel_line(*actor, text->ch, text->text, false);
  } else if (const auto* emote = std::get_if<protocol::GuildChannelEmote>(&message)) {
    target.deliver_channel_line(*actor, emote->ch, emote->text, true);
  } else if (std::holds_alternative<protocol::GuildChannelTopic>(message)) {
    // A peer's topic is its own channel's: accepted, nothing changes here.
  } else if (auto* browse = std::get_if<protocol::GuildBrowseRequest>(&message)) {
    GuildFrameStep step;
    step.share_request = std::move(*browse);
    return step;
  } else if (auto* search = std::get_if<protocol::GuildSearchRequest>(&message)) {
    GuildFrameStep step;
    step.share_request = std::move(*search);
    return step;
  } else if (const auto* cancel = std::get_if<protocol::GuildQueryCancel>(&message)) {
    target.cancel_request(cancel->request_id);
  } else if (std::holds_alternative<protocol::GuildSearchResult>(message) ||
             std::holds_alternative<protocol::GuildSearchEnd>(message) ||
             std::holds_alternative<protocol::GuildBrowseResult>(message) ||
             std::holds_alternative<protocol::GuildBrowseEnd>(message)) {
    target.deliver_query_answer(message);
  } else if (std::holds_alternative<protocol::GuildRelayedMessage>(message) ||
             std::holds_alternative<protocol::GuildPrivateMessage>(message) ||
             std::holds_alternative<protocol::GuildPrivateMessageFailure>(message) ||
             std::holds_alternative<protocol::GuildRelayFailure>(message)) {
    GuildFrameStep step;
    step.relay = std::move(message);
    // Goes along so that the session need not look the user up again; empty when the checks named
    // no acting nick.
    step.actor = std::move(actor);
    // The type range takes in the transfer requests and their answers at once. Without a provider
    // the same messages fall through to answer_unserved.
    return step;
  } else if (target.serves_transfers() &&
             protocol::message_type(message) >= wire(MessageType::GuildDownloadRequest) &&
             protocol::message_type(message) <= wire(MessageType::GuildUploadFailed)) {
    GuildFrameStep step;
    step.transfer = std::move(message);
    step.actor = std::move(actor);
    return step;
  } else {
    answer_unserved(session, target, message);
  }
  return {};
}

} // namespace kestrum
