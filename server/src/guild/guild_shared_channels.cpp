// GuildService: channels shared with the guild peers. What this server's users do in a
// shared channel goes straight to every peer that agreed on chat; what a peer's users do
// reaches the local members and never another peer (each peer hears a user's channel
// activity from that user's own server).

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/space_words.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_message.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum {

namespace {

// The registry's channel-name rule: 1 to 32 bytes without NUL, LF or CR.
bool is_channel_key(std::string_view channel) noexcept {
  // The length 3 is given because the set begins with NUL; read as a C string it would be empty
  // and match nothing. A name of 32 bytes passes, one of 33 does not.
  return !channel.empty() && channel.size() <= 32 && channel.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

} // namespace

// The first installation stays: a second one, or a null pointer, returns false and changes
// nothing.
bool GuildService::install_channel_services(std::shared_ptr<GuildChannelServices> services) {
  const std::lock_guard lock(channel_services_mutex_);
  if (channel_services_ || !services) {
    return false;
  }
  channel_services_ = std::move(services);
  return true;
}

// Hands out a shared owner, so callers use the services without holding channel_services_mutex_
// and keep them alive for the length of the call.
std::shared_ptr<GuildChannelServices> GuildService::channel_services() const {
  const std::lock_guard lock(channel_services_mutex_);
  return channel_services_;
}

// Tells the Chat peers of a join or part and keeps announced_memberships_ in step, so that a part
// goes out only for a join that was announced. Entries are keyed by nick_key of the name and the
// lowercased channel.
void GuildService::relay_channel_membership(bool joined, std::string_view name, std::uint64_t shared_files,
                                            std::uint8_t speed, std::string_view channel) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels || !encoding::is_valid_utf8(name)) {
    return;
  }
  const std::string server = local_identity().server_name;
  // Capped rather than cut: 5000000000 files are sent as 4294967295, where a plain cast would give
  // 705032704.
  const auto sharing = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(shared_files, std::numeric_limits<std::uint32_t>::max()));
  const auto shown_speed = std::min<std::uint8_t>(speed, 10);
  if (joined) {
    // The first half of the pair is the key recorded for the later part, the second the spelling
    // that peers are shown.
    const auto visible = channels->visible_channel_name(channel);
    if (!visible) {
      return;
    }
    {
      // The lock covers the record alone and is released before the broadcast.
      const std::lock_guard lock(memberships_mutex_);
      announced_memberships_.emplace(nick_key(name), visible->first);
    }
    broadcast_to_peers(protocol::GuildChannelJoin{server, visible->second, std::string(name), sharing, shown_speed},
                       protocol::CapabilityCode::Chat);
    return;
  }
  // A part does not ask visible_channel_name; the record decides, so it still goes out when the
  // channel is no longer visible.
  if (!is_channel_key(channel)) {
    return;
  }
  {
    const std::lock_guard lock(memberships_mutex_);
    const auto found = announced_memberships_.find(std::pair(nick_key(name), encoding::ascii_lowercase(channel)));
    if (found == announced_memberships_.end()) {
      return; // its join never went out: the peers do not know of it
    }
    // Removed under the same lock as the lookup, so a second part for this membership finds
    // nothing and is not broadcast.
    announced_memberships_.erase(found);
  }
  broadcast_to_peers(protocol::GuildChannelPart{server, std::string(channel), std::string(name), sharing, shown_speed},
                     protocol::CapabilityCode::Chat);
}

void GuildService::relay_channel_text(bool emote, std::string_view nick, std::string_view payload) {
  // Every line said in a channel comes here: without a peer there is nobody to tell, and
  // the channel's name would be read under the channel registry's lock for nothing.
  if (!has_live_peer()) {
    return;
  }
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels || !encoding::is_valid_utf8(nick)) {
    return;
  }
  // The payload is the channel's name followed by the text, as one line.
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts) {
    return;
  }
  const std::string_view channel = parts->word;
  std::string_view text = parts->rest;
  if (emote) {
    // An emote's text must stand in quotes, and only the outer pair is removed: a payload of Lobby
    // "waves" sends waves. The size test comes first because a lone quote is both front and back,
    // and size() - 2 would then wrap around.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      return;
    }
    text = text.substr(1, text.size() - 2);
  }
  // Peers are sent the visible spelling, not the one the speaker typed.
  const auto visible = channels->visible_channel_name(channel);
  if (!visible) {
    return;
  }
  const std::string server = local_identity().server_name;
  if (emote) {
    broadcast_to_peers(protocol::GuildChannelEmote{server, visible->second, std::string(nick), std::string(text)},
                       protocol::CapabilityCode::Chat);
  } else {
    broadcast_to_peers(protocol::GuildChannelText{server, visible->second, std::string(nick), std::string(text)},
                       protocol::CapabilityCode::Chat);
  }
}

void GuildService::relay_linked_channel_text(bool emote, std::string_view nick, std::string_view payload) {
  // Asked of the sender: a guild user's line would otherwise go back to the peers it
  // came from.
  if (is_guild_origin_user(*this, nick)) {
    return;
  }
  relay_channel_text(emote, nick, payload);
}

// A channel that visible_channel_name does not give out is passed over, and the caller is not
// told.
void GuildService::relay_channel_topic(std::string_view channel, std::string_view topic) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels) {
    return;
  }
  const auto visible = channels->visible_channel_name(channel);
  if (!visible) {
    return;
  }
  broadcast_to_peers(protocol::GuildChannelTopic{local_identity().server_name, visible->second, std::string(topic)},
                     protocol::CapabilityCode::Chat);
}

// Sends a local user's channel invite to the home server of the guild user `to`. The user is
// resolved before anything else is tested, so 255 means only that `to` names no guild user; 2
// stands for each later obstacle.
std::uint8_t GuildService::relay_channel_invite(std::string_view from, std::string_view to,
                                                std::string_view channel) {
  enum : std::uint8_t { kRelayed = 0, kAlreadyMember = 1, kNotRelayed = 2, kNoGuildUser = 255 };
  const std::optional<GuildUser> user = resolve_relayed_user(to);
  if (!user) {
    return kNoGuildUser;
  }
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels || !may_relay_for(from)) {
    return kNotRelayed;
  }
  const auto visible = channels->visible_channel_name(channel);
  if (!visible) {
    return kNotRelayed;
  }
  // Tested before the peer's link, so a user who is already a member gives 1 even when that peer
  // cannot be reached now.
  if (channels->is_guild_member(peer_hostname(user->home_peer), user->nick, visible->second)) {
    return kAlreadyMember;
  }
  const std::optional<LiveSender> peer = live_sender(user->home_peer, protocol::CapabilityCode::Chat);
  if (!peer) {
    return kNotRelayed;
  }
  // The text of the relayed invite is the user's nick on its home server, a space and the channel:
  // bob and Lobby give "bob Lobby".
  const protocol::GuildMessage message =
      protocol::GuildRelayedMessage{local_identity().server_name,
                                    wire(protocol::MessageType::ChannelInvite),
                                    std::string(from),
                                    0,
                                    0,
                                    user->nick + ' ' + visible->second};
  // A trial encoding whose bytes are discarded. A message too large for the wire is reported as
  // not relayed here, before the send whose refusal would close the peer.
  if (!protocol::encode_guild_message(message, protocol::kWireMaxPayload)) {
    return kNotRelayed;
  }
  if (!peer->sender.send(message)) {
    // The refused send asks the peer's session to close for its full queue, if it has a close
    // signal; the inviter is told 2 either way.
    if (peer->close_signal) {
      peer->close_signal->set(PeerCloseRequest{
          protocol::GuildCloseReason::named(protocol::GuildCloseKind::ResourceLimit), "send-queue-overflow"});
    }
    return kNotRelayed;
  }
  return kRelayed;
}

// Drops the records of one nick in all channels and sends nothing. A later part for any of them
// finds no record and stays unannounced.
void GuildService::forget_announced_memberships(std::string_view nick) {
  const std::string key = nick_key(nick);
  const std::lock_guard lock(memberships_mutex_);
  std::erase_if(announced_memberships_, [&](const auto& pair) { return pair.first == key; });
}

// Folds nick and channel as relay_channel_membership does, so any ASCII case of the channel finds
// the record.
bool GuildService::has_announced_membership(std::string_view nick, std::string_view channel) const {
  const std::lock_guard lock(memberships_mutex_);
  return announced_memberships_.contains(std::pair(nick_key(nick), encoding::ascii_lowercase(channel)));
}

// Enters a peer user's join or part in the local registry and, when that changed something to
// report, passes it to the classic links and then to the local members. It is not broadcast to
// peers.
void GuildService::apply_guild_channel_membership(const GuildUser& user, std::string_view channel, bool joining) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels) {
    return;
  }
  const GuildChannelServices::MembershipChange change =
      channels->apply_guild_membership(user.nick, peer_hostname(user.home_peer), channel, joining);
  if (!change.ok) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "channel-membership").emit();
    return;
  }
  // Success without a channel means there is nothing to announce.
  if (!change.channel) {
    return;
  }
  // Queued for a cloaked user too, with the user's data in the event; only the notice to local
  // members below leaves cloaked users out.
  queue_link_event(LinkRelayEvent{LinkRelayEvent::Kind::Membership, user, *change.channel, joining});
  notify_channel_members(*channels, user, *change.channel, joining);
}

void GuildService::notify_channel_members(GuildChannelServices& channels, const GuildUser& user,
                                          std::string_view channel, bool joining) {
  if (user.cloaked() || !user.visible_name) {
    return; // shown to nobody
  }
  const GuildChannelNotice notice{std::string(channel), *user.visible_name, user.shared_files, user.speed,
                                  user.cloaked(), joining};
  // A failed notice is only logged; the membership change already made stays in place.
  if (!channels.notify_membership(notice)) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "channel-membership-notice").emit();
  }
}

void GuildService::deliver_guild_channel_line(const GuildUser& user, std::string_view channel, std::string_view text,
                                              bool emote) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels || !user.visible_name) {
    return;
  }
  const auto visible = channels->visible_channel_name(channel);
  const std::string peer = peer_hostname(user.home_peer);
  // Membership is looked up by home peer and nick together, so the same nick on another peer does
  // not count.
  if (!visible || !channels->is_guild_member(peer, user.nick, visible->second)) {
    return; // only a member of a shared channel speaks in it
  }
  // A cloaked member's line is still handed on, with the cloak as a flag, whereas its joins and
  // parts are not shown.
  GuildChannelLine line{visible->second, user.nick, peer, *user.visible_name, user.cloaked(), emote, std::string(text)};
  if (!channels->send_channel_text(line)) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "channel-text").emit();
  }
}

// Rebuilds the payload form that relay_channel_text takes apart: text becomes "Lobby hello", and
// an emote gets its quotes back. The speaker must be a member of the channel, as for local
// delivery.
void GuildService::queue_link_channel_text(const GuildUser& user, std::string_view channel, std::string_view text,
                                           bool emote) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels || !user.qualified_name) {
    return; // the links never knew the speaker
  }
  const auto visible = channels->visible_channel_name(channel);
  if (!visible || !channels->is_guild_member(peer_hostname(user.home_peer), user.nick, visible->second)) {
    return;
  }
  std::string payload = visible->second;
  payload += ' ';
  if (emote) {
    payload += '"';
    payload += text;
    payload += '"';
  } else {
    payload += text;
  }
  queue_link_event(
      LinkRelayEvent::channel_text(user, visible->second,
                                   emote ? wire(protocol::MessageType::ChannelEmote)
                                         : wire(protocol::MessageType::ChannelPublicSend),
                                   std::move(payload)));
}

// Without channel services the answer is an empty list, not none; send_shared_channels takes none
// as a failed lookup and logs it.
std::optional<std::vector<NetworkUserView>> GuildService::channel_member_views(std::string_view channel) const {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels) {
    return std::vector<NetworkUserView>{};
  }
  return channels->channel_member_views(channel);
}

// Reads the user's current cloak, name and figures from presence. It must not call back into the
// channel services: visible_channel_name, for one, needs the registry lock that the caller already
// holds.
std::optional<GuildRelayedChannelUser> GuildService::relayed_channel_user(std::string_view peer,
                                                                        std::string_view nick) const {
  // Called under the channel registry's lock: only the guild's own locks are taken.
  const std::optional<GuildUser> user = presence_.current_user_of_peer(peer_key_of(peer), nick);
  if (!user) {
    return std::nullopt;
  }
  return GuildRelayedChannelUser{user->visible_name, user->cloaked(), user->shared_files, user->speed};
}

// Shows the local members that the handed-over guild users have left. It sends notices only;
// neither the registry nor announced_memberships_ is changed here.
void GuildService::take_back_channel_members(std::vector<GuildMemberHandOver> members) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels) {
    return;
  }
  for (const GuildMemberHandOver& member : members) {
    const std::optional<GuildUser> user = presence_.current_user_of_peer(peer_key_of(member.peer), member.nick);
    // notify_channel_members shows such a user to nobody, so there is no appearance to take back.
    if (!user || user->cloaked() || !user->visible_name) {
      continue;
    }
    // The two closing values are the cloak and the joining flag; false for joining makes this a
    // leave.
    const GuildChannelNotice notice{member.channel, *user->visible_name, user->shared_files, user->speed, false, false};
    // A failure is logged and the loop goes on, so one lost notice does not hold back the rest.
    if (!channels->notify_membership(notice)) {
      DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "channel-membership-notice").emit();
    }
  }
}

// Brings one peer up to date: for each shared channel the joins of its members, then its topic.
// False means the sender refused a message, and the rest is then not sent; having no channel
// services counts as success with nothing to send.
bool GuildService::send_shared_channels(const GuildPeerSender& sender, std::string_view server_name) {
  const std::shared_ptr<GuildChannelServices> channels = channel_services();
  if (!channels) {
    return true;
  }
  // Gathered here and recorded in one go at the end, so memberships_mutex_ is not held while
  // sending. A refused send returns before that and leaves the records untouched.
  std::vector<std::pair<std::string, std::string>> joined;
  for (const GuildSharedChannel& channel : channels->shared_channels()) {
    if (!protocol::is_guild_token(channel.name)) {
      continue; // a name no guild line can carry
    }
    // A copy, because the members from classic links are appended to it.
    std::vector<GuildChannelMemberFigures> members = channel.members;
    // Then the members joined over classic links (the registry's figures hold local
    // members only, so nobody is told of twice); guild users are their own servers' to
    // announce.
    if (const std::optional<std::vector<NetworkUserView>> views = channel_member_views(channel.name)) {
      for (const NetworkUserView& view : *views) {
        if (view.level != UserLevel::Console && !is_guild_origin_user(*this, view.name)) {
          members.push_back(GuildChannelMemberFigures{view.name, view.shared_files, view.link_speed});
        }
      }
    } else {
      // Not fatal: the local members and the topic still go out.
      DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "link-channel-members").emit();
    }
    for (const GuildChannelMemberFigures& member : members) {
      // Only this member is left out; the channel's other joins and its topic follow.
      if (!protocol::is_guild_token(member.nick)) {
        continue;
      }
      // Files and speed are capped as in relay_channel_membership, so a peer gets the same figures
      // from either path.
      const protocol::GuildMessage join = protocol::GuildChannelJoin{
          std::string(server_name), channel.name, member.nick,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(member.shared_files, std::numeric_limits<std::uint32_t>::max())),
          std::min<std::uint8_t>(member.speed, 10)};
      if (!sender.send(join)) {
        return false;
      }
      // A part for any other name is turned away in relay_channel_membership, so a record of it
      // could never be cleared by one.
      if (is_channel_key(channel.name)) {
        joined.emplace_back(nick_key(member.nick), encoding::ascii_lowercase(channel.name));
      }
    }
    // Sent for a channel without members as well.
    const protocol::GuildMessage topic = protocol::GuildChannelTopic{std::string(server_name), channel.name, channel.topic};
    if (!sender.send(topic)) {
      return false;
    }
  }
  const std::lock_guard lock(memberships_mutex_);
  // The key names no peer, so a later part is broadcast to the Chat peers alike, whichever call
  // announced the join.
  announced_memberships_.insert(joined.begin(), joined.end());
  return true;
}

} // namespace kestrum
