// Sending and flood relay: which link sessions receive a frame, the envelope it travels
// in (8003 flood, 8007 routed), its dialect's form, and whether it is queued at once or
// held until the session is synchronized.

#include <algorithm>
#include <array>

#include "encoding/space_words.hpp"
#include "links/registry/link_dialect_frames.hpp"
#include "links/registry/link_fanout.hpp"
#include "links/registry/link_registry.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// Live means able to receive now or later: a Handshaking or Syncing link counts because
// send_or_hold parks its frames until the commit. Registered and Closed links do not count, and
// send_or_hold drops frames for them too.
bool is_live(LinkSessionState state) {
  return state == LinkSessionState::Handshaking || state == LinkSessionState::Syncing ||
         state == LinkSessionState::Synchronized;
}

// Sync rows travel only between links of one dialect class: RozuzUdo24 and Kestrum
// share one, RozuzUdo23 and Vantrel are each their own.
int dialect_class(LinkDialect dialect) {
  return dialect == LinkDialect::Kestrum ? static_cast<int>(LinkDialect::RozuzUdo24)
                                         : static_cast<int>(dialect);
}

// Inner types the receiver handles itself before the deliveries are made.
bool delivered_after_handling(std::uint16_t type) {
  // A search (200) goes on only when its execution kept track of it (Executed).
  static constexpr std::array<std::uint16_t, 7> kTypes{
      wire(MessageType::LinkServerQuit), wire(MessageType::LinkRegisteredSummary),
      wire(MessageType::BackupLinkRecord), wire(MessageType::BackupLinkDeletion),
      wire(MessageType::BackupLinkAnnouncement), wire(MessageType::NukeUser),
      wire(MessageType::Search)};
  // A match makes relay_received_frame hand its deliveries back unsent in the plan, so that they
  // can go out after the handling. Types outside the list are normally sent before that method
  // returns.
  return std::ranges::find(kTypes, type) != kTypes.end();
}

// The session of the next hop towards `target` when it is still the link of
// `generation` and synchronized; `sessions.end()` otherwise.
auto synchronized_hop(const LinkTopology& topology,
                      std::map<std::string, LinkSession, std::less<>>& sessions,
                      std::int32_t target, std::uint64_t generation) {
  const std::string* next_hop = topology.route_of(target);
  if (next_hop == nullptr) {
    return sessions.end();
  }
  // The route yields a session name, and a name can come back with a newer link behind it. With
  // `generation` 7 and a session reopened as 8, the lookup gives end(), so an answer meant for the
  // old link does not reach the new one.
  const auto found = sessions.find(*next_hop);
  if (found == sessions.end() || found->second.generation != generation ||
      found->second.state != LinkSessionState::Synchronized) {
    return sessions.end();
  }
  return found;
}

} // namespace

// Gatekeeper for prepare_pending_topology and prepare_synchronized_delivery: a single frame of
// another type makes either of them refuse its batch. A type added here becomes acceptable to
// both.
bool is_topology_type(std::uint16_t type) noexcept {
  return type == wire(MessageType::LinkServerQuit) ||
         type == wire(MessageType::LinkServerPublication) ||
         type == wire(MessageType::LinkServerUnlink);
}

std::optional<LinkFrame> LinkRegistry::envelope(std::int32_t origin, const LinkFrame& inner) const {
  // The size limit is applied by the encoder to this wrapping step, so an inner frame that is
  // itself within bounds can still give nullopt. Callers treat that as "cannot be sent" and differ
  // in whether they skip one link or give up the whole send.
  auto wrapped = protocol::encode_link_message_8003(origin, inner, config_.link_frame_limit);
  if (!wrapped) {
    return std::nullopt;
  }
  return std::move(*wrapped);
}

std::optional<LinkFrame> LinkRegistry::convert_for(const LinkFrame& inner, LinkDialect from,
                                                   LinkDialect to) const {
  if (from == to) {
    return inner;
  }
  auto prepared = prepare_link_frames_for_dialect(std::span(&inner, 1), to);
  // Callers put one inner frame in one envelope, so a conversion that yields no frame or several
  // counts as a failure, the same as no conversion at all.
  if (!prepared || prepared->size() != 1) {
    return std::nullopt;
  }
  return std::move(prepared->front());
}

bool LinkRegistry::queue_now(const std::string& name, LinkSession& session, LinkFrame frame,
                             std::uint8_t flag) {
  (void)name;
  if (!session.outbox) {
    return false;
  }
  const LinkPush pushed = session.outbox->push(std::move(frame), flag);
  // A full outbox ends the link, since a peer that missed this frame but received later ones would
  // have a gap in its stream. Other refusals leave the session as it is and are reported by the
  // false result. Callers must therefore expect the session to be closed after a failed send.
  if (pushed == LinkPush::Full) {
    close_session(session);
  }
  return pushed == LinkPush::Queued;
}

void LinkRegistry::hold(const std::string& name, LinkSession& session, LinkFrame frame,
                        std::uint8_t flag) {
  (void)name;
  // The caller must have checked that the outbox exists; send_or_hold does. Room is reserved in
  // the outbox before the frame is stored, so held frames count against its capacity although they
  // are not queued yet. The cost must be taken before the frame is moved away. The commit later
  // hands the held frames over through push_held.
  const LinkPush reserved = session.outbox->reserve_held(link_queue_cost(frame));
  if (reserved == LinkPush::Queued) {
    session.held.push_back(HeldLinkFrame{std::move(frame), flag});
  } else if (reserved == LinkPush::Full) {
    close_session(session);
  }
}

void LinkRegistry::send_or_hold(std::string_view name, std::uint64_t generation, LinkFrame frame,
                                std::uint8_t flag) {
  // Deliveries may be computed earlier by the const methods and sent later, so the name is looked
  // up again and the generation compared. A delivery for a link that has gone or been replaced
  // since is dropped silently.
  const auto found = sessions_.find(name);
  if (found == sessions_.end() || found->second.generation != generation ||
      !found->second.outbox) {
    return;
  }
  LinkSession& target = found->second;
  // The state decides the path, and this keeps frames in order: while a link is not synchronized
  // everything goes to `held`, and the commit releases that queue when it sets Synchronized.
  // Queuing directly in an earlier state would let a frame overtake both the pending topology and
  // the frames held before it.
  switch (target.state) {
  case LinkSessionState::Handshaking:
  case LinkSessionState::Syncing:
    hold(found->first, target, std::move(frame), flag);
    return;
  case LinkSessionState::Synchronized:
    (void)queue_now(found->first, target, std::move(frame), flag);
    return;
  case LinkSessionState::Registered:
  case LinkSessionState::Closed:
    return;
  }
}

std::optional<LinkRegistry::ServerIdRoute>
LinkRegistry::server_id_route(std::int32_t target, std::uint64_t generation) {
  const auto found = synchronized_hop(topology_, sessions_, target, generation);
  if (found == sessions_.end() || !found->second.outbox) {
    return std::nullopt;
  }
  // The flag tells the caller whether the target sits behind the neighbour. It is false when the
  // id is the neighbour's own, and true when the frame must first be wrapped with its target, as
  // send_to_server_id does.
  return ServerIdRoute{found->second.outbox, !topology_.is_own_id_of(found->first, target)};
}

void LinkRegistry::close_session_of_full_outbox(const LinkOutbox& outbox) {
  for (auto& [name, session] : sessions_) {
    // The session is identified by the address of its outbox, so a caller holding just the outbox
    // from server_id_route can report it full. If the link has since been given another outbox, or
    // is already Closed, nothing matches and nothing changes.
    if (session.outbox.get() == &outbox && session.state != LinkSessionState::Closed) {
      close_session(session);
      return;
    }
  }
}

bool LinkRegistry::send_to_server_id(std::int32_t target, std::uint64_t generation,
                                     std::int32_t source, LinkFrame frame) {
  const auto found = synchronized_hop(topology_, sessions_, target, generation);
  if (found == sessions_.end()) {
    return false;
  }
  // A neighbour receives the frame bare, as it is the final destination. For a server further on,
  // the frame is wrapped with target and source so that the next hop can route it. If that
  // wrapping fails, nothing is queued.
  if (!topology_.is_own_id_of(found->first, target)) {
    auto relayed =
        protocol::encode_relayed_frame(target, source, frame, config_.link_frame_limit);
    if (!relayed) {
      return false;
    }
    frame = std::move(*relayed);
  }
  return queue_now(found->first, found->second, std::move(frame), 0);
}

EnvelopedSend LinkRegistry::send_enveloped_to_server(std::int32_t server_id,
                                                     std::uint64_t generation, std::int32_t origin,
                                                     LinkFrame frame) {
  const std::string* name = topology_.route_of(server_id);
  // Only a server linked directly qualifies: its route must lead to a session whose own id is
  // `server_id`. Knowing a route is not enough, because this method does not add a routed
  // envelope.
  if (name == nullptr || !topology_.is_own_id_of(*name, server_id)) {
    return {}; // unknown, or a server known only behind a link
  }
  const auto found = sessions_.find(*name);
  if (found == sessions_.end() || found->second.generation != generation ||
      found->second.state != LinkSessionState::Synchronized) {
    return {};
  }
  LinkSession& link = found->second;
  // A link opened less than kNewLinkSendHold ago, or one whose outbox has closed, answers NotYet
  // with nothing queued. A missing outbox passes this test on purpose of the next step, which
  // turns it into SendFailed.
  if (clock_now() - link.opened_at < kNewLinkSendHold || (link.outbox && link.outbox->closed())) {
    return {EnvelopedSendStatus::NotYet, nullptr, nullptr};
  }
  // A missing outbox and a frame that cannot be wrapped both end as an empty value here, so one
  // check covers them and the push below can rely on the outbox being there.
  std::optional<LinkFrame> wrapped = link.outbox ? envelope(origin, frame) : std::nullopt;
  if (!wrapped) {
    return {EnvelopedSendStatus::SendFailed, nullptr, nullptr};
  }
  // The completion is shared between the queued item and the caller, who gets it together with the
  // outbox only when the push succeeded. On failure both pointers are null, so the status must be
  // looked at first.
  auto completion = std::make_shared<LinkSendCompletion>();
  const LinkPush pushed = link.outbox->push(std::move(*wrapped), 0, completion);
  if (pushed != LinkPush::Queued) {
    if (pushed == LinkPush::Full) {
      close_session(link);
    }
    return {EnvelopedSendStatus::SendFailed, nullptr, nullptr};
  }
  return {EnvelopedSendStatus::Queued, std::move(completion), link.outbox};
}

bool LinkRegistry::pass_on_to_server_id(std::int32_t target, std::uint64_t generation,
                                        std::int32_t origin, const LinkFrame& frame) {
  const auto found = synchronized_hop(topology_, sessions_, target, generation);
  if (found == sessions_.end()) {
    return false;
  }
  // Unlike send_to_server_id, this wraps the frame even when the target is the neighbour itself,
  // so the receiver still learns `origin`. Both a failed wrapping and a refused push give false.
  auto relayed = protocol::encode_relayed_frame(target, origin, frame, config_.link_frame_limit);
  return relayed && queue_now(found->first, found->second, std::move(*relayed), 0);
}

std::optional<LinkBroadcastTargets>
LinkRegistry::broadcast_targets(std::int32_t origin, std::span<const LinkFrame> frames) const {
  LinkBroadcastTargets result;
  for (const LinkFrame& frame : frames) {
    // The frames are wrapped as given, without dialect conversion, and one failure cancels the
    // whole result. Nothing is sent here; the generation stored with each name lets a later send
    // recognise a replaced link.
    auto wrapped = envelope(origin, frame);
    if (!wrapped) {
      return std::nullopt;
    }
    result.envelopes.push_back(std::move(*wrapped));
  }
  for (const auto& [name, link] : sessions_) {
    if (is_live(link.state) && link.outbox) {
      result.targets.emplace_back(name, link.generation);
    }
  }
  return result;
}

std::optional<LinkFlood> LinkRegistry::flood_deliveries(std::int32_t origin,
                                                       std::span<const LinkFrame> frames) const {
  // Each dialect's envelopes are built once, the Kestrum form (the frames as written)
  // first, so a frame too large for any envelope sends nothing even with no session.
  std::array<std::optional<std::vector<LinkFrame>>, 4> by_dialect;
  // Returns the envelopes for one dialect, building them at the first request and keeping them in
  // `by_dialect`. The pointer stays valid because the array never changes size and a filled slot
  // is not replaced. The dialect is used as an index unchecked, so the session loop must test its
  // range before calling. A slot is filled only once every form has been wrapped, so a failure
  // leaves no partial set behind.
  const auto wrap = [&](LinkDialect dialect) -> const std::vector<LinkFrame>* {
    std::optional<std::vector<LinkFrame>>& wrapped = by_dialect[static_cast<std::size_t>(dialect)];
    if (wrapped) {
      return &*wrapped;
    }
    std::optional<std::vector<LinkFrame>> forms;
    if (dialect == LinkDialect::Kestrum) {
      forms.emplace(frames.begin(), frames.end());
    } else {
      forms = prepare_link_frames_for_dialect(frames, dialect);
    }
    if (!forms) {
      return nullptr;
    }
    std::vector<LinkFrame> envelopes;
    envelopes.reserve(forms->size());
    for (const LinkFrame& form : *forms) {
      std::optional<LinkFrame> enveloped = envelope(origin, form);
      if (!enveloped) {
        return nullptr;
      }
      envelopes.push_back(std::move(*enveloped));
    }
    return &wrapped.emplace(std::move(envelopes));
  };
  // This call runs before any session is looked at, which makes the outcome for an oversized frame
  // the same whether links are up or not.
  if (wrap(LinkDialect::Kestrum) == nullptr) {
    return std::nullopt;
  }
  LinkFlood flood;
  for (const auto& [name, link] : sessions_) {
    if (!is_live(link.state) || !link.outbox) {
      continue;
    }
    if (static_cast<std::size_t>(link.dialect) >= by_dialect.size()) {
      return std::nullopt;
    }
    const std::vector<LinkFrame>* envelopes = wrap(link.dialect);
    if (envelopes == nullptr) {
      return std::nullopt;
    }
    // Sessions and deliveries are counted apart: three live links that each get two envelopes give
    // `sessions` 3 and six deliveries. A dialect whose conversion yields another number of frames
    // changes only the second figure.
    ++flood.sessions;
    for (const LinkFrame& enveloped : *envelopes) {
      flood.deliveries.push_back(LinkDelivery{name, link.generation, enveloped});
    }
  }
  return flood;
}

bool LinkRegistry::broadcast_per_dialect(std::int32_t origin, const LinkFrame& frame) {
  // The fan-out chooses the receiving links and gives each its dialect's form; a
  // handshaking or syncing link counts as receiving, its frames are held below.
  const std::array<LinkFrame, 1> batch{frame};
  const LinkFanoutContext context{{}, batch, batch};
  auto targets = collect_link_fanout_targets(
      sessions_,
      [](const auto& element) {
        const LinkSession& link = element.second;
        // The registry's state is reduced to what the fan-out needs: established for a live link,
        // 0 otherwise. The address of the map key serves as the sender, and a null pointer marks a
        // link without an outbox.
        return LinkFanoutEntry<std::string>{
            element.first, is_live(link.state) ? kLinkStateEstablished : std::uint8_t{0},
            link.dialect, link.generation, link.outbox ? &element.first : nullptr};
      },
      context);
  if (!targets) {
    return false;
  }
  // Every envelope is built before anything is sent: a frame too large for one dialect's
  // form sends nothing at all. Links of one dialect get equal forms, so each distinct form
  // is wrapped once and its envelope shared (one buffer per dialect, not per link).
  std::vector<std::pair<std::size_t, LinkFrame>> envelopes;
  std::vector<std::pair<LinkFrame, LinkFrame>> wrapped_forms;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    for (const LinkFrame& form : (*targets)[i].frames) {
      // Forms are compared by content, type and payload together. With five links and two distinct
      // forms, two envelopes are built and five entries made, each pairing a target index with its
      // envelope.
      const auto known = std::ranges::find_if(wrapped_forms, [&form](const auto& entry) {
        return entry.first.message_type == form.message_type && entry.first.payload == form.payload;
      });
      if (known != wrapped_forms.end()) {
        envelopes.emplace_back(i, known->second);
        continue;
      }
      auto wrapped = envelope(origin, form);
      if (!wrapped) {
        return false;
      }
      wrapped_forms.emplace_back(form, *wrapped);
      envelopes.emplace_back(i, std::move(*wrapped));
    }
  }
  // With no targets the loop above wrapped nothing, so the size check would be missed. Wrapping
  // once here makes an oversized frame fail even when no link is there to receive it.
  if (targets->empty() && !envelope(origin, frame)) {
    return false;
  }
  for (auto& [index, wrapped] : envelopes) {
    const auto& target = (*targets)[index];
    send_or_hold(target.sender, target.identifier, std::move(wrapped));
  }
  return true;
}

std::optional<std::vector<LinkDelivery>>
LinkRegistry::broadcast_with_exclusions(std::int32_t origin, const LinkFrame& frame,
                                        std::string_view excluded,
                                        LinkDialect source_dialect) const {
  auto wrapped = envelope(origin, frame);
  if (!wrapped) {
    return std::nullopt;
  }
  std::vector<LinkDelivery> deliveries;
  for (const auto& [name, link] : sessions_) {
    if (name == excluded || !is_live(link.state) || !link.outbox) {
      continue;
    }
    // A link whose dialect has no form for the frame is skipped and the others still get theirs,
    // whereas flood_deliveries gives up entirely in that case. Only failing to wrap the original
    // frame, before the loop, fails the whole broadcast.
    auto converted = convert_for(frame, source_dialect, link.dialect);
    if (!converted) {
      continue;
    }
    // An unchanged frame can reuse the envelope made at the top. Type and payload must both match,
    // since a conversion may alter either one.
    if (converted->payload == frame.payload && converted->message_type == frame.message_type) {
      deliveries.push_back(LinkDelivery{name, link.generation, *wrapped});
    } else if (auto rewrapped = envelope(origin, *converted)) {
      deliveries.push_back(LinkDelivery{name, link.generation, std::move(*rewrapped)});
    }
  }
  return deliveries;
}

std::optional<LinkQueryBroadcast> LinkRegistry::broadcast_query(std::int32_t origin,
                                                                const LinkFrame& frame) const {
  // The query is written once by this server; every live link gets it in its dialect's form.
  auto deliveries = broadcast_with_exclusions(origin, frame, {}, LinkDialect::Kestrum);
  // A search waits at most 90 s for the servers it went to, and a stalled peer answers
  // only once it runs again, so all that waiting would buy the searcher is the wait: a
  // search started while a peer is stalled does not go to it, nor to the servers behind
  // it, and awaits none of them (one already under way stops awaiting them once
  // server_reachable finds the peer stalled).
  if (deliveries) {
    std::erase_if(*deliveries, [this](const LinkDelivery& delivery) { return link_stalled(delivery.server_name); });
  }
  if (!deliveries || deliveries->empty()) {
    return std::nullopt;
  }
  LinkQueryBroadcast broadcast;
  // Lists the servers whose answers are awaited, which are more than the links that get a
  // delivery. If ids 5 and 9 are both routed through a neighbour of generation 3, that neighbour
  // gets one delivery and the list gains {5, 3} and {9, 3}. The generation is the neighbour's, so
  // losing that link identifies every server behind it. Servers routed through a link without a
  // delivery are left out.
  for (const auto& [handle, route] : topology_.id_routes()) {
    if (handle == origin) {
      continue;
    }
    const auto target = std::ranges::find_if(
        *deliveries, [&route](const LinkDelivery& delivery) { return delivery.server_name == route; });
    if (target != deliveries->end()) {
      broadcast.servers.push_back(LinkQueryServer{handle, target->generation});
    }
  }
  broadcast.deliveries = std::move(*deliveries);
  return broadcast;
}

std::optional<std::vector<SynchronizedDelivery>>
LinkRegistry::prepare_synchronized_delivery(std::span<const LinkFrame> frames,
                                            std::span<const std::string> excluded) const {
  if (!std::ranges::all_of(frames,
                           [](const LinkFrame& f) { return is_topology_type(f.message_type); })) {
    return std::nullopt;
  }
  std::optional<std::vector<LinkFrame>> kestrum_form;
  std::vector<SynchronizedDelivery> deliveries;
  for (const auto& [name, link] : sessions_) {
    // Syncing links are passed over because prepare_pending_topology covers them; including them
    // here would announce a change outside their commit order.
    if (link.state != LinkSessionState::Synchronized || !link.outbox ||
        std::ranges::find(excluded, name) != excluded.end()) {
      continue;
    }
    std::optional<std::vector<LinkFrame>> converted;
    if (link.dialect == LinkDialect::Kestrum) {
      // The Kestrum form also goes through the conversion, but at most once per call, and is
      // copied for each further Kestrum link. A failed conversion for any link discards all
      // deliveries, so a topology change is not prepared for just some of the links.
      if (!kestrum_form) {
        kestrum_form = prepare_link_frames_for_dialect(frames, LinkDialect::Kestrum);
        if (!kestrum_form) {
          return std::nullopt;
        }
      }
      converted = kestrum_form;
    } else {
      converted = prepare_link_frames_for_dialect(frames, link.dialect);
    }
    if (!converted) {
      return std::nullopt;
    }
    deliveries.push_back(SynchronizedDelivery{name, link.generation, link.outbox,
                                              std::move(*converted)});
  }
  return deliveries;
}

std::expected<LinkRelayPlan, LinkRelayCode>
LinkRegistry::relay_received_frame(std::string_view source, std::uint64_t generation,
                                   const LinkFrame& frame, bool sync_rows) {
  const auto from = sessions_.find(source);
  if (from == sessions_.end()) {
    return std::unexpected(LinkRelayCode::Dropped);
  }
  // The two refusals differ: Dropped covers an unknown session or a frame that may not be relayed,
  // while StaleSession says the name exists but now belongs to another link than the one that
  // received the frame.
  if (from->second.generation != generation) {
    return std::unexpected(LinkRelayCode::StaleSession);
  }
  const LinkSession& source_session = from->second;
  const bool source_open = source_session.state == LinkSessionState::Syncing ||
                           source_session.state == LinkSessionState::Synchronized;
  const LinkDialect source_dialect = source_session.dialect;
  const std::string source_name = from->first;

  auto decoded = protocol::decode_routed_frame(frame, config_.link_frame_limit);
  // A frame that decodes fully takes the planned path, where its inner type decides who gets it
  // and in what form. One that does not decode is probed further down for its route alone.
  if (decoded.is_parsed()) {
    protocol::RoutedFrame& routed = decoded.value();
    const std::string* route = topology_.route_of(routed.route);
    // The reverse-path check keeps the flood a tree walk: a message is taken only from
    // the link that routes its origin, and never when it claims to come from here.
    if (route == nullptr || *route != source || routed.inner.message_type == 0 || !source_open ||
        routed.route == config_.own_server_id) {
      return std::unexpected(LinkRelayCode::Dropped);
    }
    const std::uint16_t type = routed.inner.message_type;
    LinkRelayPlan plan{routed, {}};
    for (const std::string& name : topology_.neighbours()) {
      if (name == source_name) {
        continue;
      }
      const LinkSession* target = session(name);
      if (target == nullptr || !is_live(target->state) || !target->outbox) {
        continue;
      }
      // Backup types go only to Kestrum links that have `backup_relay` set; both conditions must
      // hold.
      if (protocol::kBackupLinkTypes.holds(type) &&
          (!target->backup_relay || target->dialect != LinkDialect::Kestrum)) {
        continue;
      }
      // These two types get no deliveries here, so the plan for them comes back with an empty
      // list. Of the three topology types, only LinkServerQuit is passed on by this method.
      if (type == wire(MessageType::LinkServerPublication) ||
          type == wire(MessageType::LinkServerUnlink)) {
        continue;
      }
      // Sync rows, the range with both ends included, need `sync_rows` and equal dialect classes.
      // A row from a RozuzUdo24 link reaches a Kestrum link but not a Vantrel one.
      if (type >= wire(MessageType::LinkBanMarker) &&
          type <= wire(MessageType::LinkRegisteredRow) &&
          (!sync_rows || dialect_class(target->dialect) != dialect_class(source_dialect))) {
        continue;
      }
      auto converted = convert_for(routed.inner, source_dialect, target->dialect);
      if (!converted) {
        continue;
      }
      if (converted->payload == routed.inner.payload) {
        plan.deliveries.push_back(LinkDelivery{name, target->generation, routed.envelope});
      } else if (auto rewrapped = envelope(routed.route, *converted)) {
        plan.deliveries.push_back(LinkDelivery{name, target->generation, std::move(*rewrapped)});
      }
    }
    // `sync_rows` is false while the source's own sync runs: a channel member of that
    // sync (400) waits in the plan, for the sync's completion sends it after the users
    // and channels it names, which the servers beyond must know first. Its operator
    // pair (8010) waits too: the completion sends its own form of the pair after the
    // members (synced_channel_grant.hpp), and the handler drops this one.
    const bool member_of_sync = !sync_rows && (type == wire(MessageType::ChannelJoin) ||
                                               type == wire(MessageType::ChannelPublicLine));
    // Sent deliveries are cleared from the plan, so whatever the caller finds there is still to be
    // sent. Leaving them in would deliver those frames twice.
    if (!delivered_after_handling(type) && !member_of_sync) {
      for (LinkDelivery& delivery : plan.deliveries) {
        send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
      }
      plan.deliveries.clear();
    }
    return plan;
  }
  // Here only the route can be read, so the frame is forwarded exactly as it came, without the
  // type filters or dialect conversion. The route must still lead back to the source link, as for
  // a decoded frame.
  const auto short_route = protocol::probe_8003_route(frame, config_.link_frame_limit);
  if (!short_route) {
    return std::unexpected(LinkRelayCode::Dropped);
  }
  const std::string* route = topology_.route_of(*short_route);
  if (route == nullptr || *route != source || !source_open) {
    return std::unexpected(LinkRelayCode::Dropped);
  }
  std::vector<std::pair<std::string, std::uint64_t>> targets;
  for (const std::string& name : topology_.neighbours()) {
    const LinkSession* target = session(name);
    if (name != source_name && target != nullptr && is_live(target->state) && target->outbox) {
      targets.emplace_back(name, target->generation);
    }
  }
  for (const auto& [name, target_generation] : targets) {
    send_or_hold(name, target_generation, frame);
  }
  // PassedShort travels in the error channel although the frame was forwarded: there is no decoded
  // message for the caller to handle. It is returned even when no neighbour qualified.
  return std::unexpected(LinkRelayCode::PassedShort);
}

bool LinkRegistry::relay_toward(std::string_view source, std::uint64_t generation,
                                std::int32_t origin, std::int32_t destination,
                                const LinkFrame& frame) {
  if (!on_canonical_route(source, generation, origin)) {
    return false;
  }
  const std::string* next_hop = topology_.route_of(destination);
  // Sending to the link the frame came from would bounce it between two servers, so a destination
  // routed back through the source is refused.
  if (next_hop == nullptr || *next_hop == source) {
    return false;
  }
  const auto found = sessions_.find(*next_hop);
  if (found == sessions_.end() || found->second.state != LinkSessionState::Synchronized) {
    return false;
  }
  return queue_now(found->first, found->second, frame, 0);
}

RoutedNoticeOutcome LinkRegistry::route_received_frame(std::string_view source,
                                                       std::uint64_t generation,
                                                       const LinkFrame& frame) {
  // The first field of the outcome is a code: 1 no open session, 2 another generation, 3 not
  // synchronized, 4 malformed notice, 5 no flood plan, 0 accepted. The order of the checks
  // matters, as a closed session reports 1 even if its generation differs as well.
  const LinkSession* from = session(source);
  if (from == nullptr || from->state == LinkSessionState::Closed) {
    return {1};
  }
  if (from->generation != generation) {
    return {2};
  }
  if (from->state != LinkSessionState::Synchronized) {
    return {3};
  }
  if (frame.message_type == wire(MessageType::LinkNotice)) {
    // The neighbour's own notice: "404 <category> <text>", the category without a
    // leading zero and below 23, the text not empty.
    const std::string_view payload = frame.payload.view();
    if (payload.size() > config_.link_frame_limit || payload.size() <= 3 ||
        !payload.starts_with("404 ")) {
      return {4};
    }
    const std::optional<encoding::WordAndRest> parts =
        encoding::split_first_word(payload.substr(4));
    const std::string_view digits = parts ? parts->word : std::string_view();
    // At most two digits are let through, so the stoi below cannot throw or overflow. "0", "7" and
    // "22" pass, "07" and "123" fail here, and "23" fails at the range check.
    if (!parts || digits.empty() || digits.size() > 2 ||
        (digits.size() > 1 && digits.front() == '0') ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return {4};
    }
    const int category = std::stoi(std::string(digits));
    const std::string_view text = parts->rest;
    if (category >= 23 || text.empty()) {
      return {4};
    }
    // A neighbour's own notice is delivered here and not passed on; only the routed form below is
    // flooded.
    return {0, deliver_relayed_server_notice(static_cast<std::uint8_t>(category), text)};
  }
  auto notice = protocol::decode_routed_link_notice(frame, config_.link_frame_limit);
  if (!notice.is_parsed()) {
    return {4};
  }
  auto plan = topology_.flood_targets(source, notice.value().routed);
  if (!plan) {
    return {5};
  }
  RoutedNoticeOutcome outcome{0};
  outcome.delivered = deliver_relayed_server_notice(notice.value().code, notice.value().text);
  // Each target ends in exactly one counter, so `copies` plus `missed` equals the number of
  // targets. With three targets, one still syncing and one whose outbox is full, the result is 1
  // copy and 2 missed. A notice is not held for a syncing link.
  for (const std::string& name : plan->targets) {
    const auto target = sessions_.find(name);
    if (target == sessions_.end() || target->second.state != LinkSessionState::Synchronized ||
        !target->second.outbox) {
      ++outcome.missed;
      continue;
    }
    if (queue_now(target->first, target->second, frame, 0)) {
      ++outcome.copies;
    } else {
      ++outcome.missed;
    }
  }
  return outcome;
}

std::size_t LinkRegistry::relay_backup_frames(std::int32_t origin,
                                              std::span<const LinkFrame> frames,
                                              std::optional<std::string_view> name,
                                              std::uint64_t generation) {
  std::size_t queued = 0;
  for (auto& [link_name, link] : sessions_) {
    if (!link.backup_relay || link.dialect != LinkDialect::Kestrum ||
        link.state != LinkSessionState::Synchronized) {
      continue;
    }
    // With a name, only that link in that generation is served; without one, `generation` is
    // ignored and every eligible link is.
    if (name && (link_name != *name || link.generation != generation)) {
      continue;
    }
    const std::string* route = topology_.route_of(origin);
    // The origin test applies to the broadcast form alone. A link asked for by name gets the
    // frames even if the origin is routed through it.
    if (!name && route != nullptr && *route == link_name) {
      continue; // never back towards the origin
    }
    for (const LinkFrame& frame : frames) {
      // The count is of queued frames, not links: three frames to two links give 6. A frame that
      // cannot be wrapped is skipped and the next one is still tried.
      if (auto wrapped = envelope(origin, frame)) {
        queued += queue_now(link_name, link, std::move(*wrapped), 0) ? 1 : 0;
      }
    }
  }
  return queued;
}

} // namespace kestrum
