// Registered channel installation: the stored definition set brought into the live
// table, and the preparation of a new registered channel on a working copy.

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "channels/records/channel_definition.hpp"
#include "channels/records/channel_names.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/ascii_space.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "persistence/names/list_filters.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

[[nodiscard]] std::uint64_t definition_modes(const ChannelDefinition& definition) noexcept {
  // The registered bit is in every result and the settings only add to it. A private channel with
  // a changeable topic gets kRegistered, kPrivate and kTopic.
  std::uint64_t modes = ChannelModes::kRegistered;
  if (definition.is_private) {
    modes |= ChannelModes::kPrivate;
  }
  if (definition.is_moderated) {
    modes |= ChannelModes::kModerated;
  }
  if (definition.is_topic_changeable) {
    modes |= ChannelModes::kTopic;
  }
  return modes;
}

// Overwrites the settings a definition holds; members, linked and guild members and bans
// stay.
void overwrite_from_definition(Channel& channel, const ChannelDefinition& definition) {
  // Only the spelling of the name can change here. The entry was found or made under the key of
  // this same name, so the table key still fits.
  channel.name = definition.name();
  channel.topic = definition.topic;
  channel.motd = definition.motd;
  channel.registered = true;
  channel.locally_defined = true;
  channel.is_private = definition.is_private;
  channel.min_level = user_level_number(definition.min_level);
  channel.member_limit = definition.member_limit();
  channel.operators = definition.operators();
  channel.voices = definition.voices();
  // The modes are replaced, not merged, so mode bits set live since the last installation are
  // lost. This is why a set that is already installed must not get here.
  channel.modes = definition_modes(definition);
}

// Settles one channel of this server whose definition is gone: without local and linked
// members it loses its registration and goes. True when it is still registered after.
bool settle_undefined_channel(ChannelRegistryState& state, const std::string& key,
                              std::vector<GuildMemberHandOver>& hand_over) {
  // The key must be in the table, as the result of find is dereferenced unchecked; both callers
  // take it from an entry they have just seen.
  Channel& channel = *state.find(key);
  if (channel.members.empty() && channel.linked_members.empty()) {
    channel.registered = false;
    channel.locally_defined = false;
    channel.modes &= ~ChannelModes::kRegistered;
  }
  settle_channel(state, key, true, hand_over);
  // Settling can remove the channel, so the reference above may be dead by now and the channel is
  // looked up again.
  const Channel* kept = state.find(key);
  return kept != nullptr && kept->locally_defined;
}

} // namespace

void sweep_undefined_channels(ChannelRegistryState& state,
                              std::vector<GuildMemberHandOver>& hand_over) {
  for (auto key = state.undefined_channels.begin(); key != state.undefined_channels.end();) {
    const Channel* channel = state.find(*key);
    if (channel != nullptr && channel->locally_defined &&
        settle_undefined_channel(state, *key, hand_over)) {
      // The iterator moves on only past a kept key; erase already returns the next one. A key is
      // dropped when its channel is gone, is no longer locally defined or has just lost its
      // registration.
      ++key;
    } else {
      key = state.undefined_channels.erase(key);
    }
  }
}

std::expected<void, ChannelError>
install_registered_channels(ChannelRegistryState& state, const RegisteredChannelSnapshot& set,
                            ProtocolLanguage language, const AnonymousNumberDraw& draw,
                            std::vector<GuildMemberHandOver>& hand_over) {
  // With revision 7 installed, set 8 is applied, set 6 does nothing and set 7 only retries the
  // channels waiting to become empty. While no revision is recorded, any complete set is applied.
  if (!set.complete ||
      (state.registered_revision && set.revision <= *state.registered_revision)) {
    // Installed already (or older): overwriting again would undo the live changes made
    // since, which the store catches up with under a newer revision.
    if (set.revision == state.registered_revision) {
      sweep_undefined_channels(state, hand_over);
    }
    return {};
  }
  NameKeySet defined;
  for (const ChannelDefinition& definition : set.definitions) {
    if (!is_keyable_name(definition.name())) {
      // A definition always holds a valid name; a set that does not is skipped entry by
      // entry, so one bad row cannot refuse every join.
      DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED registered-definition")
          .field("error", error_text(ChannelError::Encoding))
          .field("channel", definition.name())
          .emit();
      continue;
    }
    std::string key = name_key(definition.name());
    Channel* channel = state.find(key);
    if (channel == nullptr) {
      // The highest number is never given out, so the increment below cannot wrap round and reuse
      // an id.
      if (state.next_channel_id == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(ChannelError::Storage);
      }
      channel = &state.channels
                     .emplace(key, Channel::new_bare(definition.name(), state.next_channel_id++))
                     .first->second;
    }
    overwrite_from_definition(*channel, definition);
    // The old anonymous state decides the rest. Turning it off clears the numbers, turning it on
    // draws them further down, and a channel that stays anonymous keeps the numbers its members
    // are already shown under.
    const bool was_anonymous = channel->anonymous;
    if (was_anonymous && !definition.is_anonymous) {
      channel->clear_anonymous_numbers();
      channel->anonymous = false;
    } else if (!was_anonymous) {
      channel->anonymous = definition.is_anonymous;
    }
    // A label that is empty or only spaces falls back to the standard text in the server's
    // language.
    channel->anonymous_label =
        is_c_space_only(definition.anonymous_label)
            ? std::string(lookup_protocol_text(ProtocolTextKey::ANONYMOUS_LABEL, language).text())
            : definition.anonymous_label;
    if (!was_anonymous && channel->anonymous) {
      channel->number_members(draw);
    }
    settle_channel(state, key, false, hand_over);
    // The key is moved away last because settling still needs it. The channel pointer is not used
    // after settling either, as the entry may be gone.
    defined.insert(std::move(key));
  }

  // Channels of this server whose definition is gone: unregistered once empty, then
  // removed; one with members stays registered until a later installation finds it empty.
  std::vector<std::string> undefined;
  // Keys are collected first because settling can erase from this same table, which must not
  // happen while it is being walked. Channels not defined on this server are left alone.
  for (const auto& [key, channel] : state.channels) {
    if (channel.locally_defined && !defined.contains(key)) {
      undefined.push_back(key);
    }
  }
  std::set<std::string, std::less<>> still_undefined;
  for (std::string& key : undefined) {
    if (settle_undefined_channel(state, key, hand_over)) {
      still_undefined.insert(std::move(key));
    }
  }
  // The waiting list is replaced as a whole, so a channel that is defined again drops off it.
  state.undefined_channels = std::move(still_undefined);
  // The revision is recorded only at the end, so a set that stopped with an error does not count
  // as installed.
  state.registered_revision = set.revision;
  return {};
}

std::expected<void, ChannelError>
ChannelRegistry::apply_registered_channels(const RegisteredChannelSnapshot& set) {
  // Hand-overs are collected under the lock and carried out after it is released.
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    auto installed = install_registered_channels(state_, set, language_, draw_, hand_over);
    if (!installed) {
      return installed;
    }
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return {};
}

std::expected<void, ChannelError>
ChannelRegistry::install_job_channels_locked(const ChannelJobData& job,
                                             std::vector<GuildMemberHandOver>& hand_over) {
  // A job without a definition set leaves the table as it is and counts as success. The caller
  // must already hold the mutex, as leave_channel does.
  if (!job.registered) {
    return {};
  }
  return install_registered_channels(state_, *job.registered, language_, draw_, hand_over);
}

std::expected<RegisteredChannelPreparation, ChannelError>
ChannelRegistry::prepare_registered_channel(const RegisteredChannelSnapshot& set,
                                            const ChannelRuntimePolicy& policy,
                                            std::string_view name, bool hash_prefix, bool check) {
  if (!is_keyable_name(name)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  std::string display = prepend_channel_hash(name, hash_prefix);
  // Without check, both this name test and the limit on the number of channels further down are
  // skipped.
  if (check && !check_joinable_channel_name(display)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  // A unique_lock is used because it moves into the result: the registry stays locked until the
  // preparation is committed or destroyed.
  std::unique_lock lock(mutex_);
  // All work from here is done on the copy. An early return drops it, together with the
  // hand-overs, and the live table stays as it was.
  auto copy = std::make_unique<ChannelRegistryState>(state_);
  std::vector<GuildMemberHandOver> hand_over;
  if (auto installed = install_registered_channels(*copy, set, language_, draw_, hand_over);
      !installed) {
    return std::unexpected(installed.error());
  }
  // The name is looked up first as given and then, below, in its display form, so a channel stored
  // under either spelling is found and not created twice.
  if (const Channel* existing = copy->find(name_key(name))) {
    return ExistingChannel{existing->name};
  }
  if (!is_keyable_name(display)) {
    return std::unexpected(ChannelError::Encoding);
  }
  const std::string key = name_key(display);
  if (const Channel* existing = copy->find(key)) {
    return ExistingChannel{existing->name};
  }
  // The count is taken after the set was installed on the copy. With a limit of 100, a table of 99
  // channels passes and one of 100 is refused.
  if (check && copy->channels.size() >= policy.max_channels_total) {
    return std::unexpected(ChannelError::TooManyChannels);
  }
  auto definition = ChannelDefinition::for_new_channel(display, language_);
  if (!definition) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  definition->fill_default_texts(language_);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Both numbers are raised by one below; at the maximum they would wrap to zero, and a zero
  // revision would look older than what is installed.
  if (set.revision == kLast || copy->next_channel_id == kLast) {
    return std::unexpected(ChannelError::Storage);
  }
  Channel channel = Channel::new_bare(definition->name(), copy->next_channel_id++);
  overwrite_from_definition(channel, *definition);
  channel.modes = ChannelModes::kRegistered;
  copy->channels.emplace(key, std::move(channel));
  copy->undefined_channels.erase(key);
  // The new channel is not in the given set, so the table must count as newer. After set 7 it
  // records 8; another set 7 is then ignored and cannot unregister the channel as undefined.
  copy->registered_revision = set.revision + 1;
  ++copy->revision;
  return PreparedChannelCreation(*this, std::move(lock), std::move(copy), std::move(hand_over),
                                 std::move(display));
}

void PreparedChannelCreation::commit() && {
  // A second commit finds neither lock nor copy and does nothing.
  if (!lock_.owns_lock() || !copy_) {
    return;
  }
  // The lock has been held since the copy was made, so replacing the whole state loses no change
  // made in between.
  registry_->state_ = std::move(*copy_);
  copy_.reset();
  lock_.unlock();
  registry_->hand_over_guild_members(std::move(hand_over_));
}

} // namespace kestrum
