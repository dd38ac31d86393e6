// The voice and operator changes a linked server announces (8009, 8010): the server acts,
// so no actor rights are read; the linked server that made the change judged them.

#include <algorithm>
#include <array>
#include <utility>

#include "channels/channel_list_jobs.hpp"
#include "channels/registered_channel_store.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {
namespace {

using LinkedOutcome = LinkedRoleChange::Outcome;
using RoleChangeResult = std::expected<LinkedRoleChange, ChannelError>;

// The start of a linked role change: `body(live, change)` with `change` not applicable
// yet, or that answer when the channel is absent.
template <class Body>
RoleChangeResult change_linked_role(const ChannelRegistry& registry, std::string_view channel,
                                    std::string_view member, Body&& body) {
  const auto snapshot = registry.channel_snapshot(channel);
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  LinkedRoleChange change{
      .outcome = LinkedOutcome::NotApplicable, .channel = {}, .member = std::string(member)};
  if (!*snapshot) {
    return change;
  }
  return body(**snapshot, change);
}

} // namespace

RoleChangeResult ChannelJobs::apply_linked_voice(std::string_view channel, std::string_view member,
                                                 bool granted, bool moderated_only) const {
  return locked([&] {
    return change_linked_role(
        *registry_, channel, member,
        [&](const ChannelSnapshot& live, LinkedRoleChange& change) -> RoleChangeResult {
          change.channel = live.name;
          if (moderated_only && (live.modes & ChannelModes::kModerated) == 0) {
            change.outcome = LinkedOutcome::Unchanged;
            return change;
          }
          std::vector<std::string> voices = live.voices;
          const std::string folded = encoding::unicode_lowercase(member);
          const auto same = [&](const std::string& entry) {
            return encoding::unicode_lowercase(entry) == folded;
          };
          const bool listed = std::ranges::any_of(voices, same);
          if (listed == granted) {
            change.outcome = LinkedOutcome::Unchanged;
            return change;
          }
          if (granted) {
            voices.emplace_back(member);
          } else {
            std::erase_if(voices, same);
          }
          if (live.locally_defined) {
            const auto registered = load_registered_channels(database_);
            if (!registered || !set_registered_channel_voices(database_, registered->revision,
                                                              change.channel, voices)) {
              return std::unexpected(ChannelError::Storage);
            }
          }
          if (auto replaced = registry_->replace_voices(change.channel, std::move(voices));
              !replaced) {
            return std::unexpected(replaced.error());
          }
          change.outcome = LinkedOutcome::Changed;
          return change;
        });
  });
}

RoleChangeResult ChannelJobs::apply_linked_operator(std::string_view channel,
                                                    std::string_view member, bool granted,
                                                    bool live_only) const {
  return locked([&] {
    return change_linked_role(
        *registry_, channel, member,
        [&](const ChannelSnapshot& live, LinkedRoleChange& change) -> RoleChangeResult {
          // A channel of Moderator level or above gives operator rights by level alone; its
          // operator list is never edited member by member.
          if (is_moderator_or_above(saturated_user_level(live.min_level))) {
            return change;
          }
          change.channel = live.name;
          // The linked server already checked the name against its own rule.
          const std::array targets{OperatorEditTarget{
              .name = std::string(member), .skip_name_check = true, .keep = false}};
          const std::uint64_t console = user_level_number(UserLevel::Console);
          const auto edit =
              live_only
                  ? registry_->edit_operators(console, change.channel, targets, !granted, true)
                  : store_operator_edit(console, change.channel, targets, !granted);
          if (!edit) {
            return std::unexpected(edit.error());
          }
          const bool applied =
              !edit->outcomes.empty() && edit->outcomes.front() == OperatorEditOutcome::Applied;
          change.outcome = applied ? LinkedOutcome::Changed : LinkedOutcome::Unchanged;
          return change;
        });
  });
}

} // namespace kestrum
