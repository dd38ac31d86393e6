/*
 * Carries a local user's search or browse to a guild peer and routes the peer's answers back to
 * the sink that waits for them. peers_for_relay copies what a request needs out of the peer map,
 * so registering, encoding and queueing run after the map's lock is released. The request id ties
 * both directions together: send_relay_request puts it in the session's pending table and in the
 * message, and deliver_guild_query_answer looks it up when results come in. An end message, a
 * cancel or the session's teardown takes the request out of the table, and whichever does so first
 * settles it.
 */
#include "guild/guild_query_relay.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_peer_checks.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace guild_query_relay_detail {
namespace {

// Registers the request and queues its message; the request id, or none (no entry left).
std::optional<std::uint32_t> send_relay_request(GuildService& guild, const GuildService::RelayPeer& peer,
                                                std::uint8_t kind, const GuildQuerySender& sink,
                                                const std::function<protocol::GuildMessage(std::uint32_t)>& build) {
  if (!peer.pending) {
    return std::nullopt;
  }
  // Registering comes first because the message needs the id, and because an answer may arrive as
  // soon as the message is queued and must find its entry. The table keeps its own reference to
  // the sink, so one sink can serve requests to several peers.
  const std::optional<std::uint32_t> id = peer.pending->register_query(kind, sink);
  if (!id) {
    return std::nullopt;
  }
  const protocol::GuildMessage message = build(*id);
  // A trial encoding whose result is thrown away; the sender takes the message itself.
  if (!protocol::encode_guild_message(message, protocol::kWireMaxPayload)) {
    (void)peer.pending->remove(*id); // not in a form the peer reads: the peer stays
    return std::nullopt;
  }
  if (!peer.sender.send(message)) {
    (void)peer.pending->remove(*id);
    guild.disconnect_overflowed_peer(peer.peer_key);
    return std::nullopt;
  }
  return id;
}

bool may_relay_requester(const GuildService& guild, std::string_view requester) {
  return encoding::is_valid_utf8(requester) && !is_guild_origin_user(guild, requester);
}

} // namespace
} // namespace guild_query_relay_detail

// The result is a snapshot: a session may end or be replaced once the lock is released, which is
// why each RelayPeer carries its generation. Passing no capability also skips the stalled test, so
// cancel_guild_requests can still reach a stalled peer.
std::vector<GuildService::RelayPeer>
GuildService::peers_for_relay(std::optional<protocol::CapabilityCode> capability,
                              std::optional<std::string_view> hostname) const {
  // Keys are compared with the lower-case hostname, so "Hub" finds the key "hub"; without a
  // hostname every entry is a candidate.
  const std::optional<std::string> wanted =
      hostname ? std::optional(encoding::ascii_lowercase(*hostname)) : std::nullopt;
  std::vector<RelayPeer> peers;
  const std::lock_guard lock(peers_.mutex);
  for (const auto& [key, entry] : peers_.entries) {
    if (wanted && key != *wanted) {
      continue;
    }
    if (!entry.session || !entry.session->sender) {
      continue;
    }
    const GuildPeerSession& session = *entry.session;
    // A search or browse waits at most 90 s for a peer, and a stalled one answers only once
    // it runs again: a new request does not go to it at all.
    if (capability && (session.stalled || !holds_capability(session.capabilities, *capability))) {
      continue;
    }
    peers.push_back(RelayPeer{key, entry.config.hostname, session.generation, *session.sender,
                              session.close_signal, session.pending_queries});
  }
  return peers;
}

std::shared_ptr<GuildPendingQueries> GuildService::pending_queries_of(std::string_view peer_key,
                                                                     std::uint64_t generation) const {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  // A caller holding generation 4 gets nothing once the host's session has generation 5, so it
  // cannot touch the newer session's requests.
  if (found == peers_.entries.end() || !found->second.session || found->second.session->generation != generation) {
    return nullptr;
  }
  return found->second.session->pending_queries;
}

bool is_guild_origin_user(const GuildService& guild, std::string_view name) {
  const std::string key = nick_key(name);
  return guild.presence().is_visible_key(key) || guild.presence().is_qualified_key(key);
}

std::optional<GuildRelayedRequest> relay_guild_search_to(GuildService& guild, const GuildService::RelayPeer& peer,
                                                         std::string_view requester, std::string_view query,
                                                         std::uint64_t limit, const GuildQuerySender& sink) {
  namespace d = guild_query_relay_detail;
  if (limit == 0 || !d::may_relay_requester(guild, requester)) {
    return std::nullopt;
  }
  const std::string origin = guild.local_identity().server_name;
  // The minimum is taken in 64 bits before narrowing: a limit of 4294967301 becomes 1000, where
  // casting first would leave 5. A limit of 20 stays 20.
  const auto max_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxGuildSearchResults));
  const auto build = [&](std::uint32_t id) -> protocol::GuildMessage {
    return protocol::GuildSearchRequest{origin, id, std::string(requester), max_count, std::string(query)};
  };
  const auto id = d::send_relay_request(guild, peer, kGuildQuerySearch, sink, build);
  if (!id) {
    return std::nullopt;
  }
  return GuildRelayedRequest{peer.peer_key, peer.hostname, peer.generation, *id};
}

std::optional<GuildRelayedRequest> relay_guild_browse(GuildService& guild, std::string_view requester,
                                                      std::string_view hostname, std::string_view target,
                                                      std::uint32_t limit, const GuildQuerySender& sink) {
  namespace d = guild_query_relay_detail;
  if (limit == 0 || !d::may_relay_requester(guild, requester)) {
    return std::nullopt;
  }
  // An empty list covers a host without a live session, a stalled one and one that did not agree
  // on browse; the caller gets the same empty result for all three.
  const auto peers = guild.peers_for_relay(protocol::CapabilityCode::Browse, hostname);
  if (peers.empty()) {
    return std::nullopt;
  }
  const GuildService::RelayPeer& peer = peers.front();
  const std::string origin = guild.local_identity().server_name;
  const auto build = [&](std::uint32_t id) -> protocol::GuildMessage {
    return protocol::GuildBrowseRequest{origin, id, std::string(requester), limit, std::string(target)};
  };
  const auto id = d::send_relay_request(guild, peer, kGuildQueryBrowse, sink, build);
  if (!id) {
    return std::nullopt;
  }
  return GuildRelayedRequest{peer.peer_key, peer.hostname, peer.generation, *id};
}

void cancel_guild_requests(GuildService& guild, const std::vector<GuildRelayedRequest>& requests) {
  const std::string origin = guild.local_identity().server_name;
  for (const GuildRelayedRequest& request : requests) {
    const auto peers = guild.peers_for_relay(std::nullopt, request.hostname);
    if (peers.empty() || peers.front().generation != request.generation || !peers.front().pending) {
      continue; // gone or reconnected: the new session never saw the request
    }
    // False means the request was already closed some other way, so no cancel goes out. Removing
    // before sending also makes results still on their way find no sink.
    if (!peers.front().pending->remove(request.request_id)) {
      continue;
    }
    const protocol::GuildMessage cancel = protocol::GuildQueryCancel{origin, request.request_id};
    if (!peers.front().sender.send(cancel)) {
      guild.disconnect_overflowed_peer(request.peer_key);
    }
  }
}

void deliver_guild_query_answer(GuildService& guild, const GuildPeerLink& link,
                                const protocol::GuildMessage& message) {
  if (!link.pending_queries) {
    return;
  }
  GuildPendingQueries& pending = *link.pending_queries;
  if (const auto* result = std::get_if<protocol::GuildSearchResult>(&message)) {
    // find leaves the entry in place, since more results may follow; the two end messages use
    // take, so a repeated end finds nothing. The kind must match as well: a browse end carrying a
    // search's id is dropped.
    const GuildQuerySender sink = pending.find(result->request_id, kGuildQuerySearch);
    if (!sink) {
      return;
    }
    auto owner = guild.presence().user_of_peer(link.peer_key, link.generation, result->entry.nick);
    if (owner) {
      sink->deliver(GuildSearchHit{std::move(*owner), result->entry});
    }
  } else if (const auto* entry = std::get_if<protocol::GuildBrowseResult>(&message)) {
    if (const GuildQuerySender sink = pending.find(entry->request_id, kGuildQueryBrowse)) {
      sink->deliver(entry->entry);
    }
  } else if (const auto* search_end = std::get_if<protocol::GuildSearchEnd>(&message)) {
    if (const GuildQuerySender sink = pending.take(search_end->request_id, kGuildQuerySearch)) {
      sink->deliver(GuildQueryEnd{search_end->code, {}, search_end->count});
    }
  } else if (const auto* browse_end = std::get_if<protocol::GuildBrowseEnd>(&message)) {
    if (const GuildQuerySender sink = pending.take(browse_end->request_id, kGuildQueryBrowse)) {
      sink->deliver(GuildQueryEnd{browse_end->code, browse_end->nick, browse_end->count});
    }
  }
}

void end_pending_guild_queries(const GuildPeerLink& link) {
  if (!link.pending_queries) {
    return;
  }
  // drain hands over the entries and releases the table's lock before the loop starts, so no sink
  // runs under it and a sink may take its time with the table without blocking itself.
  for (auto& [id, sink] : link.pending_queries->drain()) {
    if (sink) {
      sink->deliver(GuildPeerGone{link.hostname, id});
    }
  }
}

} // namespace kestrum
