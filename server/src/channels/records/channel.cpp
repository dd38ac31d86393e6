/*
 * Builds channels and their member entries, and answers questions about them: who has rights, who
 * is present or banned, how many belong, and which name a viewer is shown. Nick comparisons rest
 * on the lowercase form, which a member entry stores once and which linked nicks and operator
 * entries get at each lookup. In an anonymous channel the displayed name comes from numbers held
 * per session for local members and per folded name for others. The queries change nothing and
 * take no lock.
 */
#include "channels/records/channel.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "channels/records/nick_address_mask.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "registry/session_record.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// The folded nick is made here once, and presence, counting and display lookups compare against
// it, so a change of `nick` must renew `folded_nick` with the same lowercasing. The share count
// comes from the caller, not from the session.
ChannelMember channel_member_of(const SessionRecord& session, std::uint64_t shared_files) {
  const SessionIdentity& identity = session.identity;
  ChannelMember member;
  member.level = user_level_number(identity.level);
  member.nick = identity.name;
  member.folded_nick = encoding::unicode_lowercase(identity.name);
  member.client = identity.client;
  member.shared_files = shared_files;
  member.ipv4 = ipv4_form(session.address);
  member.cloaked = identity.cloaked;
  member.utf8 = identity.text_encoding != 0;
  member.link_type = identity.link_speed;
  member.outbox = session.outbox;
  member.control = session.control;
  member.handle = session.handle;
  member.loop = session.outbox.home_loop();
  member.alive = session.alive;
  return member;
}

Channel Channel::new_bare(std::string name, std::uint64_t id) {
  Channel channel;
  channel.name = std::move(name);
  channel.id = id;
  return channel;
}

Channel Channel::new_dynamic(ProtocolLanguage language, std::string name, std::uint64_t id) {
  Channel channel = new_bare(std::move(name), id);
  // The texts use channel.name because `name` has already been moved from.
  channel.topic = default_channel_topic(language, channel.name);
  channel.motd = render_default_channel_motd(language, channel.name);
  return channel;
}

Channel Channel::from_linked_definition(ProtocolLanguage language, std::int64_t link_id,
                                        const LinkedChannelDefinition& definition,
                                        std::uint64_t id) {
  Channel channel = new_bare(definition.name, id);
  channel.origin_link = link_id;
  channel.min_level = definition.min_level;
  channel.topic = definition.topic;
  channel.motd = render_default_channel_motd(language, channel.name);
  // Bits outside kAll are dropped first, and both flags below are read from the masked value, so
  // they agree with `modes`.
  channel.modes = definition.modes & ChannelModes::kAll;
  channel.registered = (channel.modes & ChannelModes::kRegistered) != 0;
  channel.is_private = (channel.modes & ChannelModes::kPrivate) != 0;
  channel.member_limit = definition.member_limit.value_or(kDefaultChannelMemberLimit);
  // The label is copied only together with the flag; for any other setting both keep their initial
  // values.
  if (definition.anonymous == LinkedChannelDefinition::Anonymity::On) {
    channel.anonymous = true;
    channel.anonymous_label = definition.anonymous_label;
  }
  if (definition.lists) {
    channel.operators = definition.lists->operators;
    channel.voices = definition.lists->voices;
    channel.bans = definition.lists->bans;
  }
  return channel;
}

// A level of Moderator or above is decided by `min_level` alone: one below it is refused even if
// the nick is in `operators`. Lower levels depend on that list, whose entries are lowercased for
// the comparison.
bool Channel::has_operator_rights(std::string_view nick, std::uint64_t level) const {
  if (is_moderator_or_above(saturated_user_level(level))) {
    return level_number_at_least(level, min_level);
  }
  if (operators.empty()) {
    return false;
  }
  const std::string lowered = encoding::unicode_lowercase(nick);
  return std::any_of(operators.begin(), operators.end(), [&](const std::string& entry) {
    return encoding::unicode_lowercase(entry) == lowered;
  });
}

// `folded_nick` must already be lowercase. `except` leaves out one session, not one person, so a
// second session under the same nick still makes `local` true. It has no effect on linked members,
// which are searched only when no local match was found.
MemberPresence Channel::find_member(std::string_view folded_nick,
                                    const SessionHandle* except) const {
  MemberPresence presence;
  presence.local = std::any_of(members.begin(), members.end(), [&](const ChannelMember& member) {
    return (except == nullptr || member.handle != *except) && member.folded_nick == folded_nick;
  });
  presence.any =
      presence.local ||
      std::any_of(linked_members.begin(), linked_members.end(),
                  [&](const LinkedChannelMember& linked) {
                    return encoding::unicode_lowercase(linked.nick) == folded_nick;
                  });
  return presence;
}

bool Channel::is_banned(std::string_view nick,
                        const std::optional<std::array<std::uint8_t, 4>>& ipv4) const {
  if (bans.empty()) {
    return false;
  }
  std::optional<std::uint32_t> address;
  if (ipv4) {
    // Packs the first byte highest: 1, 2, 3, 4 becomes 0x01020304. Widening to 32 unsigned bits
    // before the shift keeps a first byte of 128 or more out of the sign bit of an int.
    address = (std::uint32_t{(*ipv4)[0]} << 24) | (std::uint32_t{(*ipv4)[1]} << 16) |
              (std::uint32_t{(*ipv4)[2]} << 8) | std::uint32_t{(*ipv4)[3]};
  }
  return matches_nick_or_address_mask(bans, nick, address);
}

// Every member counts, a cloaked one too: the count is the channel's membership, which
// its member limit is held to, and a cloak hides a Moderator's name from the plain
// members, not the seat he takes.
std::expected<std::uint64_t, ChannelError> Channel::member_count() const {
  // Counts nicks, not sessions. Local ann, ann and bob give 2; linked Ann, Cid and cid add 1, as
  // Ann is already local; three guild members make 6. The set holds views into `members`, which
  // must not change while it is in use.
  std::unordered_set<std::string_view> local_nicks;
  local_nicks.reserve(members.size());
  for (const ChannelMember& member : members) {
    local_nicks.insert(member.folded_nick);
  }
  std::uint64_t count = local_nicks.size();
  if (!linked_members.empty()) {
    std::unordered_set<std::string> linked_nicks;
    for (const LinkedChannelMember& linked : linked_members) {
      std::string folded = encoding::unicode_lowercase(linked.nick);
      if (!local_nicks.contains(folded)) {
        linked_nicks.insert(std::move(folded));
      }
    }
    count += linked_nicks.size();
  }
  const std::uint64_t guild = guild_members.size();
  // Tested by subtraction before the sum is formed, because an unsigned addition would wrap to a
  // small count.
  if (count > std::numeric_limits<std::uint64_t>::max() - guild) {
    return std::unexpected(ChannelError::Storage);
  }
  return count + guild;
}

// In an anonymous channel the nick is shown only for the Leech level, and only when the caller
// sets `leech_identity`.
bool Channel::shows_nick(std::uint64_t level, bool leech_identity) const noexcept {
  return !anonymous || (leech_identity && is_level_number(level, UserLevel::Leech));
}

// Copies the settings without members or guild members. The label is present only while the
// channel is anonymous, so its presence also carries that flag.
ChannelSnapshot Channel::snapshot() const {
  return ChannelSnapshot{
      .min_level = min_level,
      .name = name,
      .topic = topic,
      .operators = operators,
      .voices = voices,
      .bans = bans,
      .modes = modes,
      .member_limit = member_limit,
      .locally_defined = locally_defined,
      .anonymous_label = anonymous ? std::optional(anonymous_label) : std::nullopt,
  };
}

std::string Channel::shown_name(const ChannelMember& member, bool leech_identity) const {
  if (shows_nick(member.level, leech_identity)) {
    return member.nick;
  }
  const auto number = anonymous_number_by_session.find(member.handle);
  // A session with no number assigned is shown under its own nick.
  if (number == anonymous_number_by_session.end()) {
    return member.nick;
  }
  return anonymous_identity_name(number->second, anonymous_label);
}

// For an anonymous channel the order is local member, then number by folded name, then `fallback`.
// The first local session with the nick decides, so a nick with several sessions is shown under
// that session's number.
std::string Channel::shown_member_name(std::string_view nick, std::string_view fallback,
                                       bool leech_identity) const {
  if (!anonymous) {
    return std::string(nick);
  }
  const std::string folded = encoding::unicode_lowercase(nick);
  for (const ChannelMember& member : members) {
    if (member.folded_nick == folded) {
      return shown_name(member, leech_identity);
    }
  }
  if (const auto remote = anonymous_number_by_name.find(folded);
      remote != anonymous_number_by_name.end()) {
    return anonymous_identity_name(remote->second, anonymous_label);
  }
  return std::string(fallback);
}

// The result points into `members` and is valid only until that list changes; null means no such
// session.
const ChannelMember* Channel::member_by_handle(const SessionHandle& handle) const {
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const ChannelMember& member) { return member.handle == handle; });
  return found == members.end() ? nullptr : &*found;
}

// Number 7 with the label "guest" gives "[7]guest"; an empty label leaves "[7]".
std::string anonymous_identity_name(std::uint16_t number, std::string_view label) {
  std::string shown = "[";
  shown += fmt::format_int(number).c_str();
  shown += ']';
  shown += label;
  return shown;
}

// For a cloaked actor named Ann, recipients of Moderator level or above read "Cloaked/Ann" and the
// rest read "Operator".
std::string notice_actor_name(bool actor_cloaked, std::string_view actor_name,
                              std::uint64_t recipient_level) {
  if (!actor_cloaked) {
    return std::string(actor_name);
  }
  if (is_moderator_or_above(saturated_user_level(recipient_level))) {
    std::string shown = "Cloaked/";
    shown += actor_name;
    return shown;
  }
  return "Operator";
}

// Keeps the first entry of each folded nick, in list order. An empty `excluded_folded` excludes
// nobody. The pointers refer to the caller's vector, which must outlive them unchanged.
std::vector<const ChannelMember*> distinct_members(const std::vector<ChannelMember>& members,
                                                   std::string_view excluded_folded) {
  // Most members have one terminal: a short list is searched in place, a long one
  // through a set of the nicks already kept.
  constexpr std::size_t kLinearSearchLimit = 16;
  std::vector<const ChannelMember*> kept;
  kept.reserve(members.size());
  std::unordered_set<std::string_view> seen;
  const bool use_set = members.size() > kLinearSearchLimit;
  if (use_set) {
    seen.reserve(members.size());
  }
  for (const ChannelMember& member : members) {
    if (!excluded_folded.empty() && member.folded_nick == excluded_folded) {
      continue;
    }
    // Up to 16 members are compared with those kept so far; from 17 on, a failed insert into the
    // set marks the repeat.
    const bool repeated =
        use_set ? !seen.insert(member.folded_nick).second
                : std::any_of(kept.begin(), kept.end(), [&](const ChannelMember* earlier) {
                    return earlier->folded_nick == member.folded_nick;
                  });
    if (!repeated) {
      kept.push_back(&member);
    }
  }
  return kept;
}

} // namespace kestrum
