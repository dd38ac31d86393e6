// A linked server's whole channel state, installed at link synchronisation in one step
// (ChannelRegistry::prepare_linked_channel_state and install_linked_channel_state).

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

// (folded nick, channel key): a nick present in a channel, locally or through a link.
using Presence = std::set<std::pair<std::string, std::string>>;

// The pairs of `nicks` present in the channels of `state`.
Presence presence_of(const ChannelRegistryState& state,
                     const std::map<std::string, std::string, std::less<>>& nicks) {
  Presence present;
  for (const auto& [key, channel] : state.channels) {
    for (const ChannelMember& member : channel.members) {
      if (nicks.contains(member.folded_nick)) {
        present.emplace(member.folded_nick, key);
      }
    }
    for (const LinkedChannelMember& entry : channel.linked_members) {
      std::string folded = encoding::unicode_lowercase(entry.nick);
      if (nicks.contains(folded)) {
        present.emplace(std::move(folded), key);
      }
    }
  }
  return present;
}

struct ClaimKey {
  std::string folded;
  std::int64_t link_id;
  std::int32_t terminal;
  friend auto operator<=>(const ClaimKey&, const ClaimKey&) = default;
};

std::expected<std::uint64_t, ChannelError> take_channel_id(ChannelRegistryState& state) {
  if (state.next_channel_id == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ChannelError::Storage);
  }
  return state.next_channel_id++;
}

bool lists_folded(const std::vector<std::string>& names, std::string_view folded) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return encoding::unicode_lowercase(name) == folded;
  });
}

// Adds the grants of one list: a grant counts only for a user whom the snapshot places in
// that channel. Answers whether anything was added.
std::expected<bool, ChannelError>
apply_grants(ChannelRegistryState& copy, const LinkedChannelSnapshot& snapshot,
             const std::vector<LinkedChannelGrant>& grants, bool voices) {
  std::unordered_map<std::string, const LinkedUserChannels*> first_membership;
  for (const LinkedUserChannels& membership : snapshot.memberships) {
    first_membership.try_emplace(encoding::unicode_lowercase(membership.nick), &membership);
  }
  bool changed = false;
  for (const LinkedChannelGrant& grant : grants) {
    if (!is_keyable_name(grant.channel)) {
      return std::unexpected(ChannelError::Encoding);
    }
    const std::string key = name_key(grant.channel);
    const std::string folded = encoding::unicode_lowercase(grant.nick);
    const auto user = first_membership.find(folded);
    if (user == first_membership.end()) {
      continue;
    }
    const auto& names = user->second->channels;
    const bool placed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return is_keyable_name(name) && name_key(name) == key;
    });
    Channel* channel = placed ? copy.find(key) : nullptr;
    if (channel == nullptr || (voices && (channel->modes & ChannelModes::kModerated) == 0)) {
      continue;
    }
    std::vector<std::string>& list = voices ? channel->voices : channel->operators;
    if (!lists_folded(list, folded)) {
      list.push_back(user->second->nick);
      changed = true;
    }
  }
  return changed;
}

} // namespace

std::expected<PreparedLinkedChannelState, ChannelError>
ChannelRegistry::prepare_linked_channel_state(std::int64_t link_id, LinkedChannelSnapshot snapshot) {
  const auto all_keyable = [](const auto& items, auto&& name_of) {
    return std::all_of(items.begin(), items.end(),
                       [&](const auto& item) { return is_keyable_name(name_of(item)); });
  };
  const bool valid =
      all_keyable(snapshot.definitions,
                  [](const LinkedChannelDefinition& definition) -> const std::string& {
                    return definition.name;
                  }) &&
      std::all_of(snapshot.memberships.begin(), snapshot.memberships.end(),
                  [&](const LinkedUserChannels& membership) {
                    return all_keyable(membership.channels,
                                       [](const std::string& name) -> const std::string& { return name; });
                  }) &&
      all_keyable(snapshot.operator_grants,
                  [](const LinkedChannelGrant& grant) -> const std::string& { return grant.channel; }) &&
      all_keyable(snapshot.voice_grants,
                  [](const LinkedChannelGrant& grant) -> const std::string& { return grant.channel; });
  if (!valid) {
    return std::unexpected(ChannelError::Encoding);
  }
  return PreparedLinkedChannelState(*this, link_id, std::move(snapshot));
}

LinkedMembershipChanges
ChannelRegistry::install_linked_channel_state(PreparedLinkedChannelState prepared) {
  const std::int64_t link = prepared.link_id_;
  const LinkedChannelSnapshot& snapshot = prepared.snapshot_;
  std::vector<GuildMemberHandOver> hand_over;
  LinkedMembershipChanges changes;

  const auto install = [&]() -> std::expected<void, ChannelError> {
    std::lock_guard lock(mutex_);
    auto copy = std::make_unique<ChannelRegistryState>(state_);
    bool changed = false;

    // The link's nick set (folded -> display form first seen): its entries so far, the
    // entries of users it claims from other links, and the users of the snapshot.
    std::set<ClaimKey> claimed;
    for (const ClaimedLinkedUser& user : snapshot.claimed) {
      claimed.insert(ClaimKey{encoding::unicode_lowercase(user.nick), user.link_id, user.terminal});
    }
    std::map<std::string, std::string, std::less<>> nicks;
    std::set<std::string, std::less<>> touched;
    for (auto& [key, channel] : copy->channels) {
      const std::size_t before = channel.linked_members.size();
      std::erase_if(channel.linked_members, [&](const LinkedChannelMember& entry) {
        std::string folded = encoding::unicode_lowercase(entry.nick);
        const bool ours = entry.link_id == link ||
                          claimed.contains(ClaimKey{folded, entry.link_id, entry.terminal});
        if (ours) {
          nicks.try_emplace(std::move(folded), entry.nick);
        }
        return ours;
      });
      if (channel.linked_members.size() != before) {
        touched.insert(key);
        changed = true;
      }
    }
    for (const LinkedUserChannels& membership : snapshot.memberships) {
      nicks.try_emplace(encoding::unicode_lowercase(membership.nick), membership.nick);
    }
    const Presence before = presence_of(state_, nicks);
    const std::size_t channels_before = state_.channels.size();

    std::set<std::string, std::less<>> announced;
    for (const LinkedChannelDefinition& definition : snapshot.definitions) {
      if (!is_keyable_name(definition.name)) {
        return std::unexpected(ChannelError::Encoding);
      }
      std::string key = name_key(definition.name);
      if (Channel* channel = copy->find(key)) {
        if (apply_linked_definition(*channel, definition, draw_)) {
          changed = true;
          changes.resettled.push_back(channel->name);
        }
      } else {
        const auto id = take_channel_id(*copy);
        if (!id) {
          return std::unexpected(id.error());
        }
        copy->channels.emplace(key, Channel::from_linked_definition(language_, link, definition, *id));
        changed = true;
      }
      announced.insert(std::move(key));
    }

    for (const LinkedUserChannels& membership : snapshot.memberships) {
      const std::string folded = encoding::unicode_lowercase(membership.nick);
      for (const std::string& name : membership.channels) {
        if (!is_keyable_name(name)) {
          return std::unexpected(ChannelError::Encoding);
        }
        std::string key = name_key(name);
        Channel* channel = copy->find(key);
        if (channel == nullptr) {
          const auto id = take_channel_id(*copy);
          if (!id) {
            return std::unexpected(id.error());
          }
          channel = &copy->channels.emplace(key, Channel::new_dynamic(language_, name, *id)).first->second;
        }
        auto& entries = channel->linked_members;
        const bool present = std::any_of(entries.begin(), entries.end(), [&](const LinkedChannelMember& entry) {
          return entry.link_id == membership.link_id && entry.terminal == membership.terminal &&
                 encoding::unicode_lowercase(entry.nick) == folded;
        });
        if (!present) {
          entries.push_back(LinkedChannelMember{membership.nick, membership.link_id, membership.terminal});
        }
        touched.insert(std::move(key));
        changed = true;
      }
    }

    for (const bool voices : {false, true}) {
      const auto granted =
          apply_grants(*copy, snapshot, voices ? snapshot.voice_grants : snapshot.operator_grants, voices);
      if (!granted) {
        return std::unexpected(granted.error());
      }
      changed = changed || *granted;
    }

    // A nick that no linked entry carries any more gives up its remembered anonymous
    // number where a local member has it (only channels that remember numbers need a look).
    for (const std::string& key : touched) {
      Channel* channel = copy->find(key);
      if (channel == nullptr || channel->anonymous_number_by_name.empty()) {
        continue;
      }
      std::vector<std::string> remembered;
      for (const auto& [folded, number] : channel->anonymous_number_by_name) {
        if (nicks.contains(folded)) {
          remembered.push_back(folded);
        }
      }
      for (const std::string& folded : remembered) {
        channel->forget_linked_identity(folded);
      }
    }

    // Channels this link defined earlier and no longer announces go once unused, even when
    // the snapshot touched none of their members.
    for (const auto& [key, channel] : copy->channels) {
      if (channel.origin_link == link && !announced.contains(key)) {
        touched.insert(key);
      }
    }
    for (const std::string& key : touched) {
      settle_channel(*copy, key, !announced.contains(key), hand_over);
    }
    for (const std::string& key : announced) {
      settle_channel(*copy, key, false, hand_over);
    }

    const Presence after = presence_of(*copy, nicks);
    std::map<std::string, LinkedMembershipChange> joined;
    std::map<std::string, LinkedMembershipChange> departed;
    const auto group = [&](std::map<std::string, LinkedMembershipChange>& groups,
                           const std::string& folded, std::uint64_t id, const std::string& name) {
      const std::string& display = nicks.find(folded)->second;
      auto& change = groups.try_emplace(display, LinkedMembershipChange{display, {}}).first->second;
      change.channels.emplace_back(id, name);
    };
    for (const auto& [folded, key] : after) {
      if (!before.contains({folded, key})) {
        const Channel& channel = *copy->find(key);
        group(joined, folded, channel.id, channel.name);
      }
    }
    for (const auto& [folded, key] : before) {
      if (!after.contains({folded, key})) {
        const Channel& channel = *state_.find(key);
        group(departed, folded, channel.id, channel.name);
      }
    }
    for (auto* groups : {&joined, &departed}) {
      auto& out = groups == &joined ? changes.joined : changes.departed;
      for (auto& [display, change] : *groups) {
        std::sort(change.channels.begin(), change.channels.end());
        out.push_back(std::move(change));
      }
    }

    if (changed || copy->channels.size() != channels_before) {
      ++copy->revision;
    }
    state_ = std::move(*copy);
    return {};
  };

  if (const auto installed = install(); !installed) {
    DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED linked-replacement")
        .field("error", error_text(installed.error()))
        .emit();
    return LinkedMembershipChanges{};
  }
  hand_over_guild_members(std::move(hand_over));
  return changes;
}

} // namespace kestrum
