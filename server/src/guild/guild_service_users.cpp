// GuildService: the guild users its peers announce (guild_user_directory.hpp), what
// local users are told when they come and go, and the lookups the session side asks.

#include <algorithm>
#include <mutex>

#include "core/diagnostic_line.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_peer_checks.hpp"
#include "guild/guild_presence.hpp"
#include "guild/guild_service.hpp"
#include "guild/name_in_use_probe.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_names.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

// The refusal code of a transfer failure a link reported: not served.
constexpr std::uint8_t kTransferNotServed = 3;

// Returns without notifying anyone when the cell is null, the user is cloaked or it has no visible
// name, so callers pass a user without checking these first. Watchers are told under the visible
// name, which can differ from the nick.
void tell_hotlists(const std::shared_ptr<SetOnceWeak<HotlistContext>>& cell, const GuildUser& user, bool signed_on) {
  if (!cell || user.cloaked() || !user.visible_name) {
    return;
  }
  // The cell holds a weak reference, so the context is pinned just for this call. If the upgrade
  // yields nothing, the notification is dropped.
  if (const std::shared_ptr<HotlistContext> hotlist = cell->upgrade()) {
    hotlist->notify_hotlist_watchers(*user.visible_name, signed_on, user.speed);
  }
}

// Asks a peer whose budget or closed queue refused a message to close: what it missed
// cannot be sent again.
void close_overflowed(const std::shared_ptr<PeerCloseSignal>& close_signal) {
  if (close_signal) {
    close_signal->set(PeerCloseRequest{protocol::GuildCloseReason::named(protocol::GuildCloseKind::ResourceLimit),
                                       "send-queue-overflow"});
  }
}

} // namespace

// Copies the close signal out under the peer lock and sets it after the lock is released, so
// whatever the signal wakes doesn't run with peers_.mutex held. An unknown key or a peer without a
// session leaves the pointer null, which close_overflowed ignores.
void GuildService::disconnect_overflowed_peer(std::string_view peer_key) {
  std::shared_ptr<PeerCloseSignal> close_signal;
  {
    const std::lock_guard lock(peers_.mutex);
    const auto found = peers_.entries.find(peer_key);
    if (found != peers_.entries.end() && found->second.session) {
      close_signal = found->second.session->close_signal;
    }
  }
  close_overflowed(close_signal);
}

// Returns the abbreviation unchanged if it is a valid label and its folded form matches no name of
// this server or of another configured peer; otherwise returns nothing. The answer holds for the
// moment of the check, since the lock is released on return.
std::optional<std::string> GuildService::accepted_abbreviation(const GuildHandshakeOutcome& outcome) const {
  if (!protocol::is_valid_server_label(outcome.abbreviation)) {
    return std::nullopt;
  }
  const std::string key = nick_key(outcome.abbreviation);
  // Empty names are skipped, so a peer that has no abbreviation recorded doesn't count as a clash.
  // Both sides are folded with nick_key, so names that differ only in what it folds do clash.
  const auto clashes = [&key](std::string_view name) { return !name.empty() && nick_key(name) == key; };
  const GuildIdentity identity = local_identity();
  if (clashes(identity.server_name) || clashes(identity.short_label)) {
    return std::nullopt;
  }
  const std::lock_guard lock(peers_.mutex);
  for (const auto& [peer_key, entry] : peers_.entries) {
    // The peer's own entry is passed over. Otherwise a peer that reconnects with the abbreviation
    // already stored for it would clash with itself.
    if (peer_key == outcome.peer_key) {
      continue;
    }
    if (clashes(entry.config.hostname) || clashes(entry.config.remote_abbreviation)) {
      return std::nullopt;
    }
  }
  return outcome.abbreviation;
}

void GuildService::depart_peer_users(const std::vector<GuildUser>& users) {
  // A departing guild user leaves every channel it sat in (the local members are told)
  // and is signed off.
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  for (const GuildUser& user : users) {
    if (channels) {
      // Membership is looked up by the peer's own nick and its server's hostname, not by the
      // visible name, so a suffixed or hidden user is still found in its channels.
      for (const std::string& channel : channels->channels_of_user(user.nick, peer_hostname(user.home_peer))) {
        apply_guild_channel_membership(user, channel, false);
      }
    }
    tell_hotlists(parts_.hotlist, user, false);
    queue_link_event(LinkRelayEvent{LinkRelayEvent::Kind::Depart, user, {}, false});
  }
}

// Queues the link event for a user whose record changed. Passing no earlier cloaked state means
// there is no old record to compare with, and the user is then told as present. For example,
// cloaked before and cloaked now gives Update, while cloaked before and visible now gives Present.
void GuildService::queue_link_user_event(const GuildUser& user, std::optional<bool> was_cloaked) {
  if (!user.qualified_name) {
    return; // the links never knew it
  }
  // A change of the cloaked bit is told as a new record: the user state carries no bit.
  const bool fresh = !was_cloaked || *was_cloaked != user.cloaked();
  queue_link_event(LinkRelayEvent{fresh ? LinkRelayEvent::Kind::Present : LinkRelayEvent::Kind::Update, user, {},
                                  false});
}

// Used for a user that is new or that replaces an earlier one. For a replacement,
// depart_peer_users must run for the old record first, so that watchers and links see the sign-off
// before the sign-on.
void GuildService::publish_guild_user(const GuildUser& user) {
  tell_hotlists(parts_.hotlist, user, true);
  queue_link_event(LinkRelayEvent{LinkRelayEvent::Kind::Present, user, {}, false});
}

// Stores one announced user and then tells hotlists and links what the result calls for. The
// returned kind lets the caller see whether the peer session was known. The name is chosen under
// the registry's lifecycle lock, and the notifications run after that lock is released.
GuildUpsertOutcome::Kind GuildService::apply_peer_announce(std::string_view peer_key, std::uint64_t generation,
                                                           const protocol::GuildUserAnnounce& announce,
                                                           const std::set<std::string, std::less<>>& reserved) {
  const bool force_suffix = matches_name_pattern(announce.nick);
  const SessionRegistry* sessions = parts_.sessions.get();
  const UserDirectory* directory = parts_.directory.get();
  const NameTakenTest taken = [&](std::string_view key) {
    if (sessions == nullptr || directory == nullptr) {
      // Answering taken is the cautious choice: without a registry or directory, a plain name
      // can't be shown to be free.
      return true; // nobody to ask: no name is known to be free
    }
    return NameInUseProbe{*sessions, *directory, reserved}.is_name_in_use(key);
  };
  GuildUpsertOutcome outcome;
  {
    // Local logins and linked users claim their names under the same lock, so no name
    // is claimed elsewhere while the guild chooses one.
    std::unique_lock<std::mutex> ownership;
    // The lock stays empty when there is no registry. The inner block ends its scope right after
    // the upsert, so none of the work in the switch below holds it.
    if (parts_.sessions) {
      ownership = parts_.sessions->lock_lifecycle();
    }
    outcome = presence_.upsert_peer_user(peer_key, generation, announce, force_suffix, taken);
  }
  // The kind decides which records are read: Updated and Presented use the new user, Replaced uses
  // the old one as well, and UnknownPeer uses neither. A new kind must keep to this, because the
  // optionals are dereferenced without a test, except old_user under Updated.
  switch (outcome.kind) {
  case GuildUpsertOutcome::Kind::UnknownPeer:
    break;
  case GuildUpsertOutcome::Kind::Updated: // only the link relay sees updates
    queue_link_user_event(*outcome.user, outcome.old_user ? std::optional<bool>(outcome.old_user->cloaked())
                                                          : std::nullopt);
    break;
  case GuildUpsertOutcome::Kind::Replaced:
    depart_peer_users({*outcome.old_user});
    publish_guild_user(*outcome.user);
    break;
  case GuildUpsertOutcome::Kind::Presented:
    publish_guild_user(*outcome.user);
    break;
  }
  return outcome.kind;
}

// The presence table hands back the removed record, and that record drives the channel parts, the
// hotlist notice and the link event. If nothing was removed, nobody is told, so a repeated
// departure has no second effect.
void GuildService::apply_peer_departure(std::string_view peer_key, std::uint64_t generation, std::string_view nick) {
  if (std::optional<GuildUser> removed = presence_.remove_peer_user(peer_key, generation, nick)) {
    depart_peer_users({std::move(*removed)});
  }
}

// Replaces the whole stored list. The generation must match the current session, so a message
// still being handled for an earlier connection of the same peer can't overwrite what the new one
// announced.
void GuildService::store_peer_cluster(std::string_view peer_key, std::uint64_t generation,
                                      std::vector<std::string> servers) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end() || !found->second.session ||
      found->second.session->generation != generation) {
    return;
  }
  found->second.session->announced_cluster = std::move(servers);
}

// Uses up one quiet message noted by relay_private_message and says whether there was one. With a
// count of 2, the first two calls return true and the third returns false, because the entry is
// erased when it reaches zero. A call for another generation consumes nothing.
bool GuildService::consume_quiet_pair(std::string_view peer_key, std::uint64_t generation, std::string_view sender,
                                      std::string_view target) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end() || !found->second.session || found->second.session->generation != generation) {
    return false;
  }
  auto& pairs = found->second.session->quiet_pairs;
  // The pair is compared as exact strings with no folding, so the sender and target must be
  // spelled as they were when the message was relayed.
  const auto pair = pairs.find(std::pair(std::string(sender), std::string(target)));
  if (pair == pairs.end()) {
    return false;
  }
  if (--pair->second == 0) {
    pairs.erase(pair);
  }
  return true;
}

// Encodes the message once and sends the same frame to each peer that has a sender and, if a
// capability is given, holds it. A message that can't be encoded reaches nobody and closes no
// peer.
void GuildService::broadcast_to_peers(const protocol::GuildMessage& message,
                                      std::optional<protocol::CapabilityCode> capability) {
  const auto encoded = protocol::encode_guild_message(message, protocol::kWireMaxPayload);
  if (!encoded) {
    return;
  }
  auto frame = protocol::encode_frame(encoded->type, encoded->payload, protocol::kWireMaxPayload);
  if (!frame) {
    return;
  }
  // Senders and close signals are copied out, so the sends below run without the peer lock. A peer
  // that disconnects in between is still tried through its copied sender.
  std::vector<std::pair<GuildPeerSender, std::shared_ptr<PeerCloseSignal>>> live;
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      if (entry.session && entry.session->sender &&
          (!capability || holds_capability(entry.session->capabilities, *capability))) {
        live.emplace_back(*entry.session->sender, entry.session->close_signal);
      }
    }
  }
  for (const auto& [sender, close_signal] : live) {
    if (!sender.send_frame(*frame, kGuildPeerByteLimit)) {
      // A peer that cannot take an announcement would miss it for good: it is closed
      // and learns everything again from its next attach snapshot.
      close_overflowed(close_signal);
    }
  }
}

// Tells whether some session has a sender at this moment. The state can change as soon as the lock
// is released, so use it to skip needless work, not as a promise that a later send will succeed.
bool GuildService::has_live_peer() const {
  const std::lock_guard lock(peers_.mutex);
  return std::ranges::any_of(peers_.entries, [](const auto& keyed) {
    return keyed.second.session && keyed.second.session->sender;
  });
}

// Finds a connected peer that holds the capability and returns copies of its sender and close
// signal, so the caller can send after the lock is gone. Nothing is returned for an unknown peer,
// one without a session or sender, or one that lacks the capability.
std::optional<GuildService::LiveSender>
GuildService::live_sender(std::string_view peer_key, protocol::CapabilityCode capability,
                          const std::function<void(GuildPeerSession&)>& note) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end() || !found->second.session || !found->second.session->sender) {
    return std::nullopt;
  }
  GuildPeerSession& session = *found->second.session;
  if (!holds_capability(session.capabilities, capability)) {
    return std::nullopt;
  }
  // The note runs while peers_.mutex is held and only after the checks have passed, so it can
  // change the session directly. It must not call methods such as peer_hostname, which take the
  // same lock.
  if (note) {
    note(session);
  }
  return LiveSender{*session.sender, session.close_signal};
}

// Refuses a sender whose folded name is a guild user's qualified name. Such a user reached this
// server over a link, and relaying for it would send guild traffic back to the guild.
bool GuildService::may_relay_for(std::string_view sender) const {
  return encoding::is_valid_utf8(sender) && !presence_.is_qualified_key(nick_key(sender));
}

bool GuildService::relay_private_message(std::string_view sender, std::string_view target, std::string_view text,
                                         bool quiet) {
  if (!may_relay_for(sender)) {
    return false;
  }
  (void)resolve_relayed_user(target); // a plain name a local user claimed is given up first
  // The lookup comes after the recheck above on purpose: if the recheck made a guild user give up
  // the plain name, this search no longer reaches it by that name.
  const auto user = presence_.find_relayed_user_checked(target);
  if (!user) {
    return false;
  }
  const auto& [peer_key, nick] = *user;
  // The note is made before the message is sent, so the count is already there when an answer
  // comes back. A quiet message adds one to the pair's count; an ordinary message clears it, so
  // that a later answer isn't taken for one to a quiet message.
  const auto note = [&](GuildPeerSession& session) {
    auto pair = std::pair(std::string(sender), nick);
    if (quiet) {
      ++session.quiet_pairs[std::move(pair)];
    } else {
      session.quiet_pairs.erase(pair);
    }
  };
  const std::optional<LiveSender> peer = live_sender(peer_key, protocol::CapabilityCode::Im, note);
  if (!peer) {
    return false;
  }
  const protocol::GuildMessage message =
      protocol::GuildPrivateMessage{local_identity().server_name, std::string(sender), nick, std::string(text)};
  if (!peer->sender.send(message)) {
    close_overflowed(peer->close_signal);
    return false;
  }
  return true;
}

bool GuildService::relay_linked_private_message(std::string_view sender, std::string_view target,
                                                std::string_view text) {
  return relay_linked_text(sender, target, text, "link-im-undeliverable");
}

bool GuildService::relay_linked_msgserv_write(std::string_view sender, std::string_view target,
                                              std::string_view text) {
  return relay_linked_text(sender, target, text, "link-msgserv-undeliverable");
}

// The result says whether the target is a guild user, not whether the text arrived. A failed relay
// is written to the diagnostics under the given error id, and true is still returned, so the
// caller knows the name belonged to the guild.
bool GuildService::relay_linked_text(std::string_view sender, std::string_view target,
                                     std::string_view text, std::string_view undeliverable) {
  if (!presence_.find_relayed_user_checked(target)) {
    return false;
  }
  if (!relay_private_message(sender, target, text, false)) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", undeliverable).emit();
  }
  return true;
}

// Carries three message types: data port errors, which need the Xfer capability, and user pings
// and pongs, which need Im. Other types are turned away before any name is looked up.
bool GuildService::relay_message(std::string_view sender, std::string_view target, std::uint16_t message_type,
                                 std::optional<std::string_view> payload) {
  if (message_type != wire(MessageType::DataPortError) &&
      message_type != wire(MessageType::UserPing) && message_type != wire(MessageType::UserPong)) {
    return false;
  }
  const std::optional<GuildUser> user = resolve_relayed_user(target);
  if (!user || !may_relay_for(sender)) {
    return false;
  }
  const protocol::CapabilityCode needs =
      message_type == wire(MessageType::DataPortError) ? protocol::CapabilityCode::Xfer
                                                       : protocol::CapabilityCode::Im;
  const std::optional<LiveSender> peer = live_sender(user->home_peer, needs);
  if (!peer) {
    return false;
  }
  // The target's nick leads the body and the payload follows after one space. For nick bob and
  // payload 42 the body is "bob 42"; with no payload or an empty one it is just "bob".
  std::string body = user->nick;
  if (payload && !payload->empty()) {
    body.append(" ").append(*payload);
  }
  const protocol::GuildMessage message =
      protocol::GuildRelayedMessage{local_identity().server_name, message_type, std::string(sender), 0, 0, std::move(body)};
  // This trial encoding separates two failures. A message that can't be encoded is dropped here,
  // so a refusal by send below can be treated as a full or closed queue, which closes the peer.
  if (!protocol::encode_guild_message(message, protocol::kWireMaxPayload)) {
    return false; // not in the form a peer reads: dropped, the peer stays
  }
  if (!peer->sender.send(message)) {
    close_overflowed(peer->close_signal);
    return false;
  }
  return true;
}

// True means the target is a guild user and the report has been dealt with, even if it was
// unreadable, of another type or could not be delivered. False means the name isn't a guild
// user's.
bool GuildService::relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                                          std::string_view payload) {
  const std::optional<GuildUser> user = resolve_relayed_user(target);
  if (!user) {
    return false;
  }
  const std::optional<protocol::TransferFailure> failure = protocol::parse_transfer_failure_payload(payload);
  if (!failure) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED")
        .field("error_id", "link-transfer-failure-unreadable")
        .field("type", message_type)
        .emit();
    return true;
  }
  const std::string server = local_identity().server_name;
  protocol::GuildMessage message;
  if (message_type == protocol::wire(protocol::MessageType::TransferError)) {
    message = protocol::GuildUploadAccepted{server, user->nick, std::string(failure->nick),
                                            std::string(failure->filename)};
  } else if (message_type == protocol::wire(protocol::MessageType::UploadRefused)) {
    message = protocol::GuildUploadFailed{server, user->nick, kTransferNotServed,
                                          std::string(failure->nick), std::string(failure->filename)};
  } else {
    return true;
  }
  // A peer that is not connected gets nothing; one whose queue refuses it is closed.
  (void)send_to_peer_user(user->home_peer, protocol::CapabilityCode::Xfer, message);
  return true;
}

bool GuildService::send_to_peer_user(std::string_view peer_key, protocol::CapabilityCode capability,
                                     const protocol::GuildMessage& message) {
  const std::optional<LiveSender> peer = live_sender(peer_key, capability);
  if (!peer || !protocol::encode_guild_message(message, protocol::kWireMaxPayload)) {
    return false; // no such session, or not in the form a peer reads: dropped, the peer stays
  }
  if (!peer->sender.send(message)) {
    close_overflowed(peer->close_signal);
    return false;
  }
  return true;
}

// Lists the visible guild users grouped by peer, each with its server's hostname. The peer keys
// and names are copied first and the presence table is read after the peer lock is released, so
// the list isn't one single snapshot.
std::vector<GuildListedUser> GuildService::collect_guild_listed_users() const {
  std::vector<std::pair<std::string, std::string>> peers; // (key, server name), in key order
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      peers.emplace_back(key, entry.config.hostname);
    }
  }
  std::vector<GuildListedUser> listed;
  for (const auto& [key, server] : peers) {
    for (GuildUser& user : presence_.users_of_peer(key)) {
      if (user.cloaked() || !user.visible_name) {
        continue;
      }
      listed.push_back(GuildListedUser{std::move(*user.visible_name),
                                       static_cast<UserLevel>(std::min<std::uint8_t>(user.level, 4)),
                                       user.shared_files, std::move(user.client), server});
    }
  }
  return listed;
}

void GuildService::announce_user_presence(std::string_view nick) {
  // Without a peer nobody hears the announcement; its profile (a share-store read) is not
  // worth building on every login. A peer attaching later learns the user from its snapshot.
  if (!parts_.sessions || !has_live_peer()) {
    return;
  }
  if (const std::optional<PresenceProfile> profile = parts_.sessions->presence_profile_by_name(nick)) {
    announce_presence(*profile);
  }
}

void GuildService::announce_presence(const PresenceProfile& profile) {
  if (auto announce = build_user_announce(local_identity().server_name, announced_figures(profile))) {
    broadcast_to_peers(protocol::GuildMessage(std::move(*announce)));
  }
}

// Sends a fresh announcement built from what the directory knows now. If the user isn't found, or
// its figures can't be built into an announcement, nothing is sent.
void GuildService::announce_user_update(std::string_view nick) {
  if (!parts_.directory || presence_.is_qualified_key(nick_key(nick))) {
    return; // a guild user that came back over a link is never announced again
  }
  const std::optional<NetworkUserView> user = parts_.directory->lookup_network_user_location(nick);
  if (!user) {
    return;
  }
  if (auto announce = build_user_announce(local_identity().server_name, announced_figures(*user))) {
    broadcast_to_peers(protocol::GuildMessage(std::move(*announce)));
  }
}

void GuildService::relay_linked_membership(bool joined, std::string_view nick, std::string_view channel) {
  if (!parts_.directory || presence_.is_qualified_key(nick_key(nick))) {
    return; // a guild user's channel activity reaches the peers from its own server
  }
  const std::optional<NetworkUserView> user = parts_.directory->lookup_network_user_location(nick);
  // A found user is relayed with its current figures, except at Console level, where a join is not
  // relayed.
  if (user && user->level != UserLevel::Console) {
    relay_channel_membership(joined, user->name, user->shared_files, user->link_speed, channel);
  } else if (!joined) {
    relay_channel_membership(false, nick, 0, 0, channel);
  }
}

void GuildService::announce_local_departure(std::string_view nick) {
  // The peers drop a departing user from their channels themselves.
  forget_announced_memberships(nick);
  // The remembered memberships are cleared for any nick, but the departure is broadcast only for
  // one that is a valid guild token.
  if (protocol::is_guild_token(nick)) {
    broadcast_to_peers(protocol::GuildUserDeparture{local_identity().server_name, std::string(nick)});
  }
}

void GuildService::announce_user_departure(std::string_view nick) {
  if (!presence_.is_qualified_key(nick_key(nick))) { // not a guild user that came back over a link
    announce_local_departure(nick);
  }
}

// Makes a guild user give up its plain visible name if a local name has come to claim it, and
// returns the record to use from then on. Because it can take the lifecycle lock and the peer
// lock, callers must hold neither.
GuildUser GuildService::recheck_visible_name(GuildUser user) {
  if (!user.visible_name || nick_key(*user.visible_name) != nick_key(user.nick)) {
    return user; // already suffixed (or hidden): no local name can claim it
  }
  const std::string key = nick_key(*user.visible_name);
  const std::set<std::string, std::less<>> reserved;
  const SessionRegistry* sessions = parts_.sessions.get();
  const UserDirectory* directory = parts_.directory.get();
  const NameTakenTest taken = [&](std::string_view name) {
    if (sessions == nullptr || directory == nullptr) {
      return true;
    }
    return NameInUseProbe{*sessions, *directory, reserved}.is_name_in_use(name);
  };
  // This first test runs without the lifecycle lock and spares the usual case from taking it. Its
  // answer can be out of date, so demote_visible_name is given the same test to use under the
  // lock.
  if (sessions == nullptr || directory == nullptr || !taken(key)) {
    return user; // without a registry no local name can have come to claim it
  }
  std::optional<std::pair<GuildUser, GuildUser>> demoted;
  {
    // Names are chosen under the lock local logins and linked users claim theirs with.
    const std::unique_lock<std::mutex> ownership = parts_.sessions->lock_lifecycle();
    demoted = presence_.demote_visible_name(key, taken);
  }
  // No result means no name was changed, for instance because another call had already demoted it,
  // so there is no one to notify.
  if (!demoted) {
    return user;
  }
  const GuildUser& before = demoted->first;
  const GuildUser& after = demoted->second;
  // Watchers see the old name sign off before the new one signs on. The channel members below get
  // the same order in each channel: the old name leaves, then the new one joins. Only notices are
  // sent, as the user stays in its channels.
  tell_hotlists(parts_.hotlist, before, false);
  tell_hotlists(parts_.hotlist, after, true);
  if (const std::shared_ptr<GuildChannelServices> channels = channel_services()) {
    for (const std::string& channel : channels->channels_of_user(after.nick, peer_hostname(after.home_peer))) {
      notify_channel_members(*channels, before, channel, false);
      notify_channel_members(*channels, after, channel, true);
    }
  }
  return after;
}

// Finds a user by its own peer's nick within one session generation, then rechecks its visible
// name, so the caller doesn't go on with a plain name a local user has since claimed.
std::optional<GuildUser> GuildService::resolve_peer_user(std::string_view peer_key, std::uint64_t generation,
                                                         std::string_view nick) {
  std::optional<GuildUser> user = presence_.user_of_peer(peer_key, generation, nick);
  if (!user) {
    return std::nullopt;
  }
  return recheck_visible_name(std::move(*user));
}

// Looks a guild user up by the name a local user typed. Unlike the const lookups below, it can
// change the user's visible name and send notices, so it must be called without the lifecycle or
// peer lock held.
std::optional<GuildUser> GuildService::resolve_relayed_user(std::string_view nick) {
  std::optional<GuildUser> user = presence_.find_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  GuildUser checked = recheck_visible_name(*user);
  // An unchanged visible name means the name asked for still leads to this user. If bob was
  // demoted, the second lookup for bob finds nothing unless the name still leads to a guild user.
  if (checked.visible_name == user->visible_name) {
    return checked;
  }
  // The user gave its plain name up: the name asked for may be a local user's now.
  return presence_.find_relayed_user(nick);
}

bool GuildService::owns_nick(std::string_view folded_nick) const {
  return presence_.is_visible_key(nick_key(folded_nick));
}

bool GuildService::is_guild_name(std::string_view name) const {
  return presence_.find_relayed_user_checked(name).has_value();
}

std::optional<RelayedUserSpeed> GuildService::relayed_user_speed(std::string_view nick) const {
  std::optional<GuildUser> user = presence_.find_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  // The name shown is the visible one if there is one, then the qualified one, then the peer's own
  // nick, so a hidden user still gets a name.
  std::string shown = user->visible_name ? *user->visible_name : user->qualified_name.value_or(user->nick);
  return RelayedUserSpeed{std::move(shown), user->speed, peer_hostname(user->home_peer)};
}

// Builds the record from the stored presence without rechecking the visible name, so it has no
// side effects. The name is chosen in the same order as in relayed_user_speed, and the level is
// capped at 4.
std::optional<RelayedUserRecord> GuildService::resolve_user_server_name(std::string_view nick) const {
  std::optional<GuildUser> user = presence_.find_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  RelayedUserRecord record;
  record.name = user->visible_name ? *user->visible_name : user->qualified_name.value_or(user->nick);
  record.level = static_cast<UserLevel>(std::min<std::uint8_t>(user->level, 4));
  record.login_time = user->login_time;
  record.shared_files = user->shared_files;
  record.link_speed = user->speed;
  record.client = user->client;
  record.server = peer_hostname(user->home_peer);
  return record;
}

// Counts a peer as live once it has a session, even if it has no sender yet, which is wider than
// has_live_peer. Keys and hostnames are gathered in two vectors with matching indexes, and the
// figures are read after the peer lock is released.
std::vector<GuildPeerFigures> GuildService::live_peer_figures() const {
  std::vector<std::string> live;
  std::vector<std::string> names;
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      if (entry.session) {
        live.push_back(key);
        names.push_back(entry.config.hostname);
      }
    }
  }
  std::vector<GuildPeerFigures> figures;
  figures.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    figures.push_back(GuildPeerFigures{std::move(names[i]), presence_.peer_user_count(live[i]),
                                       presence_.peer_shared_file_total(live[i])});
  }
  return figures;
}

// Falls back to the key itself when the peer isn't configured, so callers get a usable label. It
// takes the peer lock, so it must not be called from code that already holds it.
std::string GuildService::peer_hostname(std::string_view peer_key) const {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  return found == peers_.entries.end() ? std::string(peer_key) : found->second.config.hostname;
}

} // namespace kestrum
