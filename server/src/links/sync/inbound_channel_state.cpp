/*
 * Carries what a linked server says about channels into the live registry, the database and the
 * notices for local members. Topics are applied to the registry first; the persisting functions
 * then read the live channels back and store them, so they must run after the registry has taken
 * the changes. Both persisting functions hold the caller's mutex while they read the stored
 * revision and write against it. Notices are only collected here, and go out when the caller hands
 * them to the delivery function.
 */
#include "links/sync/inbound_channel_state.hpp"

#include <map>
#include <optional>
#include <utility>

#include "channels/records/channel_definition.hpp"
#include "channels/registered_channel_store.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/names/login_names.hpp"
#include "shares/notify/member_share_count_display.hpp"
#include "texts/login_welcome.hpp"

namespace kestrum {

namespace {

void append(std::vector<ChannelNotification>& to, std::vector<ChannelNotification> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The live channel a definition names; none when it does not exist (a name no channel
// can bear names none, so the definitions after it are still stored); an error when the
// registry cannot be read.
std::expected<std::optional<ChannelSnapshot>, LinkSinkError>
live_channel(const ChannelRegistry& channels, const LinkedChannelDefinition& definition) {
  auto snapshot = channels.channel_snapshot(definition.name);
  if (!snapshot) {
    return std::unexpected(LinkSinkError::InboundChannelState);
  }
  return std::move(*snapshot);
}

// The stored form of a live channel: its settings, lists and anonymity.
std::expected<ChannelDefinition, ChannelStoreError> stored_form(const ChannelSnapshot& live) {
  auto definition = ChannelDefinition::from_live_channel(live, allow_two_byte_username());
  if (definition) {
    // The label alone decides: a live channel without one is stored as not anonymous with an empty
    // label.
    definition->is_anonymous = live.anonymous_label.has_value();
    definition->anonymous_label = live.anonymous_label.value_or("");
  }
  return definition;
}

// Stores a live channel that a stored row already holds, from the revision read now:
// what a linked server's channel gave it (lists and anonymity too), so that the stored
// set, installed again, brings back nothing it replaced.
bool restore_stored_channel(const Database& database, const ChannelSnapshot& live) {
  // Loaded for each channel and not once per batch, since the store before it may have moved the
  // revision.
  auto stored = load_registered_channels(database);
  if (!stored) {
    return false;
  }
  auto definition = stored_form(live);
  if (!definition) {
    return false;
  }
  return store_registered_channel(database, stored->revision, *definition, live.bans,
                                  RegisteredChannelChange::Mirror)
      .has_value();
}

// Registers here a channel the link marks registered, as it is live here, then installs
// the stored set.
bool register_linked_channel(const Database& database, ChannelRegistry& channels,
                             const ChannelSnapshot& live, ProtocolLanguage language) {
  auto registered = stored_form(live);
  if (!registered) {
    return false;
  }
  // The stored message of the day is the default text in the given language, whatever the
  // conversion from the live channel put there.
  registered->motd = render_default_channel_motd(language, registered->name());
  auto stored = load_registered_channels(database);
  if (!stored) {
    return false;
  }
  auto after = store_registered_channel(database, stored->revision, *registered, live.bans,
                                        RegisteredChannelChange::Upsert);
  // True only when the row was stored and the registry took the new set. If the second step fails,
  // the row is already in the database.
  return after && channels.apply_registered_channels(*after).has_value();
}

} // namespace

std::vector<ChannelNotification>
apply_linked_channel_topics(ChannelRegistry& channels, GuildService* guild,
                            std::span<const LinkedChannelDefinition> definitions,
                            bool rich_text_allowed, std::vector<std::string>* changed) {
  std::vector<ChannelNotification> notices;
  for (const LinkedChannelDefinition& definition : definitions) {
    // An empty topic means nothing to apply, so a link cannot clear a local topic this way.
    if (definition.topic.empty()) {
      continue;
    }
    auto change = channels.replace_topic(definition.name, definition.topic, rich_text_allowed);
    // The result has two layers: an error, which is logged and costs only this channel its topic,
    // and an empty success, which means that nothing changed and nobody is told.
    if (!change) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED channel-topic").emit();
      continue;
    }
    if (!*change) {
      continue;
    }
    append(notices, std::move((*change)->notifications.notifications));
    if (guild != nullptr) {
      // From here on the registry's own name for the channel is used, not the spelling the link
      // sent.
      guild->relay_channel_topic((*change)->name, definition.topic);
    }
    if (changed != nullptr) {
      changed->push_back((*change)->name);
    }
  }
  return notices;
}

std::expected<void, LinkSinkError>
persist_linked_channel_state(std::mutex& persistence, const Database& database,
                             ChannelRegistry& channels,
                             std::span<const LinkedChannelDefinition> definitions,
                             ProtocolLanguage language) {
  // Held over both passes, so no other holder of this mutex can store between reading a revision
  // and writing against it.
  const std::lock_guard lock(persistence);
  // This pass must finish before the next one. Registering a channel installs the whole stored set
  // in the registry, and a local channel whose row was not yet refreshed would get its old topic
  // and lists back.
  for (const LinkedChannelDefinition& definition : definitions) {
    auto live = live_channel(channels, definition);
    if (!live) {
      return std::unexpected(live.error());
    }
    // Only local channels with a topic in the definition are mirrored; an empty topic was not
    // applied to the registry either.
    if (!*live || !(*live)->locally_defined || definition.topic.empty()) {
      continue;
    }
    // A failure here ends the call before the second pass could install stale rows. Channels
    // stored earlier in the loop stay stored.
    if (!restore_stored_channel(database, **live)) {
      return std::unexpected(LinkSinkError::InboundChannelState);
    }
  }
  for (const LinkedChannelDefinition& definition : definitions) {
    // Read again and not kept from the first pass, because each registration in this loop installs
    // the stored set and can change the live channels.
    auto live = live_channel(channels, definition);
    if (!live) {
      return std::unexpected(live.error());
    }
    // Takes the channels the first pass left out: not defined locally, but marked registered by
    // their modes.
    if (!*live || (*live)->locally_defined || ((*live)->modes & ChannelModes::kRegistered) == 0) {
      continue;
    }
    // Unlike in the first pass, a failure costs only this channel its registration; the loop goes
    // on and the call still succeeds.
    if (!register_linked_channel(database, channels, **live, language)) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED linked-channel-registration").emit();
    }
  }
  return {};
}

std::expected<void, LinkSinkError>
persist_linked_channel_voices(std::mutex& persistence, const Database& database,
                              const ChannelRegistry& channels,
                              const std::set<std::string, std::less<>>& channel_keys) {
  const std::lock_guard lock(persistence);
  const std::vector<ChannelVoiceListCopy> live = channels.registered_voice_lists(channel_keys);
  // With no registered channel among the keys the database is not touched.
  if (live.empty()) {
    return {};
  }
  std::vector<ChannelVoiceList> lists;
  lists.reserve(live.size());
  for (const ChannelVoiceListCopy& copy : live) {
    lists.push_back(ChannelVoiceList{.channel = copy.name, .voices = copy.voices});
  }
  auto stored = load_registered_channels(database);
  // All lists go in one batch against one revision, so there is no need to load again between
  // channels.
  if (!stored || !set_registered_channel_voices_batch(database, stored->revision, lists)) {
    return std::unexpected(LinkSinkError::InboundChannelVoice);
  }
  return {};
}

// Builds one notice per user and channel in the changes. An error drops the notices gathered so
// far, so the caller gets the full list or none.
std::expected<std::vector<ChannelNotification>, LinkSinkError>
project_snapshot_memberships(ChannelRegistry& channels, const NetworkUserDirectory& directory,
                             const LinkedMembershipChanges& changes,
                             std::span<const NetworkUserView> users, bool operator_notice) {
  std::vector<ChannelNotification> notices;
  if (changes.joined.empty() && changes.departed.empty()) {
    return notices;
  }
  // Only the users the changes name are looked for.
  std::map<std::string, const NetworkUserView*, std::less<>> by_key;
  // Each wanted key starts with a null pointer, which marks a user not found yet. The pass over
  // the users then needs one look-up per user, however long the change lists are.
  for (const auto* list : {&changes.joined, &changes.departed}) {
    for (const LinkedMembershipChange& change : *list) {
      by_key.try_emplace(nick_key(change.nick), nullptr);
    }
  }
  for (const NetworkUserView& user : users) {
    // The null test keeps the first user when several share a key. The pointers refer into the
    // caller's list and are used only during this call.
    if (const auto wanted = by_key.find(nick_key(user.name));
        wanted != by_key.end() && wanted->second == nullptr) {
      wanted->second = &user;
    }
  }
  const auto announce = [&](const LinkedMembershipChange& change,
                            bool joining) -> std::expected<void, LinkSinkError> {
    const auto found = by_key.find(nick_key(change.nick));
    // A change whose user is not in the list is passed over without an error.
    if (found == by_key.end() || found->second == nullptr) {
      return {};
    }
    const NetworkUserView& user = *found->second;
    std::string alias;
    // Only a join needs the server's shown name, so only a join fails when the link slot has no
    // route. For a departure the alias stays empty.
    if (joining) {
      const std::optional<LinkRoute> route = directory.route_for_link(user.link_slot);
      if (!route) {
        return std::unexpected(LinkSinkError::InboundServerAlias);
      }
      alias = route->shown_name();
    }
    for (const auto& [id, channel] : change.channels) {
      LinkedMembershipNotice notice =
          linked_membership_notice_of(user, change.nick, channel, joining);
      notice.operator_notice = operator_notice;
      notice.server_alias = alias;
      auto built = channels.linked_membership_notices(notice);
      if (!built) {
        return std::unexpected(LinkSinkError::InboundChannelNotification);
      }
      append(notices, std::move(*built));
    }
    return {};
  };
  // Departures are announced first, so a nick in both lists is shown leaving before it joins.
  for (const LinkedMembershipChange& change : changes.departed) {
    if (auto told = announce(change, false); !told) {
      return std::unexpected(told.error());
    }
  }
  for (const LinkedMembershipChange& change : changes.joined) {
    if (auto told = announce(change, true); !told) {
      return std::unexpected(told.error());
    }
  }
  return notices;
}

void deliver_channel_notices(std::vector<ChannelNotification> notices) {
  // An empty list is neither delivered nor reported on.
  if (!notices.empty()) {
    report_notification_drops(deliver_channel_notification_batch(std::move(notices)),
                              "channel-membership");
  }
}

void refresh_local_share_display(const SessionRegistry& sessions, ChannelRegistry& channels,
                                 const std::shared_ptr<GuildService>& guild, std::string_view nick) {
  const std::optional<SessionSnapshot> local = sessions.snapshot_by_username(nick_key(nick));
  // A nick without a session on this server has no local display to refresh.
  if (!local) {
    return;
  }
  member_share_count_display(sessions, channels, guild, local->handle, false, 0);
}

} // namespace kestrum
