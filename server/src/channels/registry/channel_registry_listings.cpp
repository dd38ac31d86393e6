// Channel listings and snapshots: the administration's pages, the channel count, a
// channel's local members, and the member snapshots of the console, the guild and the
// link receive side.

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_registry_reads.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

// `copy(channel, member count)` of every channel, taken under `mutex`, in creation order;
// Storage when a member count overflows.
template <class Copy, class Made = std::invoke_result_t<Copy&, const Channel&, std::uint64_t>>
std::expected<std::vector<Made>, ChannelError>
copies_in_creation_order(ChannelRegistryLock& mutex, const ChannelRegistryState& state, Copy&& copy) {
  // The id travels with the copy so that sorting can wait until the lock is released. The table is
  // walked in key order: "alpha" with id 9 and "beta" with id 2 come out of the walk in that
  // order, and out of the sort as beta, alpha.
  std::vector<std::pair<std::uint64_t, Made>> ordered;
  {
    std::lock_guard lock(mutex);
    ordered.reserve(state.channels.size());
    for (const auto& [key, channel] : state.channels) {
      const std::expected<std::uint64_t, ChannelError> count = channel.member_count();
      if (!count) {
        // One overflowing count fails the whole listing; the copies made so far are dropped.
        return std::unexpected(count.error());
      }
      // Runs under the lock, so `copy` must not call a method that takes the same mutex, and what
      // it returns has to own its data, since it is used after the unlock.
      ordered.emplace_back(channel.id, copy(channel, *count));
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Made> copies;
  copies.reserve(ordered.size());
  for (auto& [id, made] : ordered) {
    copies.push_back(std::move(made));
  }
  return copies;
}

} // namespace

// Pages in key order, not creation order. `after` names the last channel already seen, which need
// no longer exist: upper_bound starts at the next greater key either way.
std::expected<ChannelPage, ChannelError>
ChannelRegistry::list_page(std::optional<std::string_view> after, std::uint16_t page_size) const {
  std::string after_key;
  if (after) {
    if (!is_keyable_name(*after)) {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    after_key = name_key(*after);
  }
  // lock_guard takes the exclusive side of the lock, for reads too, so summaries, total and
  // revision belong to one moment.
  std::lock_guard lock(mutex_);
  ChannelPage page;
  auto next = after ? state_.channels.upper_bound(after_key) : state_.channels.begin();
  // One summary beyond the page tells whether more follow.
  for (; next != state_.channels.end() && page.summaries.size() <= page_size; ++next) {
    const Channel& channel = next->second;
    const std::expected<std::uint64_t, ChannelError> count = channel.member_count();
    if (!count) {
      return std::unexpected(count.error());
    }
    page.summaries.push_back(ChannelSummary{
        channel.snapshot(), channel.motd, channel.is_private, channel.anonymous, *count});
  }
  // With page_size 2 and five channels the loop collects three; the third is dropped and the
  // cursor names the second, so the next call starts again at the third. The drop must come first,
  // or the cursor would skip a channel. With page_size 0 the one summary collected is dropped, and
  // the cursor stays empty although channels exist.
  if (page.summaries.size() > page_size) {
    page.summaries.pop_back();
    page.next_cursor = page.summaries.empty() ? std::nullopt
                                              : std::optional(page.summaries.back().name);
  }
  page.total = state_.channels.size();
  page.revision = state_.revision;
  return page;
}

// Adds to list_page the rule that a cursor holds only for the revision it was made at, so a walk
// over several pages does not mix two states of the table.
std::expected<AdminChannelPage, ChannelPageError>
list_channels_page(const ChannelRegistry& registry, const std::optional<ChannelPageCursor>& cursor,
                   std::uint16_t page_size) {
  std::expected<ChannelPage, ChannelError> page =
      registry.list_page(cursor ? std::optional<std::string_view>(cursor->name) : std::nullopt,
                         page_size);
  if (!page) {
    return std::unexpected(ChannelPageError{ChannelPageError::Kind::Registry, page.error()});
  }
  std::string revision = fmt::format_int(page->revision).str();
  // Compared after the read, because the revision must be the one taken with the page under the
  // same lock; a check in advance could be overtaken by a change. A cursor from revision 41
  // against a page from 42 gives StaleCursor, and the page is thrown away.
  if (cursor && cursor->revision != revision) {
    return std::unexpected(ChannelPageError{ChannelPageError::Kind::StaleCursor});
  }
  return AdminChannelPage{.items = std::move(page->summaries),
                          .revision = std::move(revision),
                          .next_cursor = std::move(page->next_cursor),
                          .total = page->total};
}

std::size_t ChannelRegistry::channel_count() const {
  std::lock_guard lock(mutex_);
  return state_.channels.size();
}

// An unknown channel and one without local members both give an empty set; member_handles keeps
// the two apart.
std::expected<std::unordered_set<SessionHandle, SessionHandleHash>, ChannelError>
ChannelRegistry::local_member_handles(std::string_view channel) const {
  using Handles = std::unordered_set<SessionHandle, SessionHandleHash>;
  return read_channel(channel, [](const Channel* found) -> std::expected<Handles, ChannelError> {
    Handles handles;
    if (found != nullptr) {
      for (const ChannelMember& member : found->members) {
        handles.insert(member.handle);
      }
    }
    return handles;
  });
}

std::expected<std::optional<std::unordered_set<SessionHandle, SessionHandleHash>>, ChannelError>
ChannelRegistry::member_handles(std::string_view channel) const {
  using Handles = std::optional<std::unordered_set<SessionHandle, SessionHandleHash>>;
  return read_channel(channel, [](const Channel* found) -> std::expected<Handles, ChannelError> {
    if (found == nullptr) {
      return Handles();
    }
    // std::in_place makes a set that is present though empty; a plain Handles() is the nullopt
    // returned above for an unknown channel.
    Handles handles(std::in_place);
    for (const ChannelMember& member : found->members) {
      handles->insert(member.handle);
    }
    return handles;
  });
}

// An unknown channel is an error here, InvalidChannel, not an empty list. Local lines come first,
// then those of remote members; filter and sort run over both together.
std::expected<std::vector<MemberLine>, ChannelError>
ChannelRegistry::console_member_list(std::string_view channel, std::uint64_t viewer_level) {
  const bool leech = leech_identity();
  return list_channel(
      channel, [&](Channel* found) -> std::expected<std::vector<MemberLine>, ChannelError> {
        if (found == nullptr) {
          return std::unexpected(ChannelError::InvalidChannel);
        }
        std::vector<MemberLine> lines;
        std::unordered_set<std::string> listed;
        for (const ChannelMember* member : distinct_members(found->members)) {
          listed.insert(member->folded_nick);
          // The console sees real nicks, also in anonymous channels.
          lines.push_back(MemberLine{.shown_name = member->nick,
                                     .shared_files = found->anonymous ? 0 : member->shared_files,
                                     .cloaked = member->cloaked,
                                     .link_type = member->link_type});
        }
        std::vector<MemberLine> remote = remote_member_lines(*found, listed, leech);
        lines.insert(lines.end(), std::make_move_iterator(remote.begin()),
                     std::make_move_iterator(remote.end()));
        // Filtering after the merge catches cloaked remote members as well as local ones.
        if (is_user_or_below(saturated_user_level(viewer_level))) {
          std::erase_if(lines, [](const MemberLine& line) { return line.cloaked; });
        }
        // Compares the names as they are, not folded, so "Zed" stands before "adam"; equal names
        // keep local before remote.
        std::stable_sort(lines.begin(), lines.end(), [](const MemberLine& a, const MemberLine& b) {
          return a.shown_name < b.shown_name;
        });
        return lines;
      });
}

// Private channels are copied too, with their flag; leaving them out is up to the caller.
std::expected<std::vector<ChannelListEntry>, ChannelError> ChannelRegistry::list_entries() const {
  const auto copy = [](const Channel& channel, std::uint64_t count) {
    return ChannelListEntry{.name = channel.name,
                            .topic = channel.topic,
                            .min_level = channel.min_level,
                            .member_count = count,
                            .member_limit = channel.member_limit,
                            .is_private = channel.is_private};
  };
  return copies_in_creation_order(mutex_, state_, copy);
}

std::expected<std::vector<ChannelRecord>, ChannelError> ChannelRegistry::channel_records() const {
  const bool leech = leech_identity();
  const auto copy = [leech](const Channel& channel, std::uint64_t count) {
    const bool moderated = (channel.modes & ChannelModes::kModerated) != 0;
    ChannelRecord record{.min_level = channel.min_level,
                         .name = channel.name,
                         .topic = channel.topic,
                         .members = {},
                         .operators = channel.operators,
                         .voices = channel.voices,
                         .linked_members = channel.linked_members,
                         .member_count = count,
                         .modes = channel.modes,
                         .anonymous_label = std::nullopt,
                         .member_limit = channel.member_limit,
                         .registered = channel.registered,
                         .is_private = channel.is_private};
    if (channel.anonymous) {
      record.anonymous_label = channel.anonymous_label;
    }
    for (const ChannelMember* member : distinct_members(channel.members)) {
      // Both marks below are only for members at user level or below. Someone above that level is
      // reported as neither operator nor voiced, even when the lists name them; and a voice counts
      // only while the channel is moderated.
      const bool plain = is_user_or_below(saturated_user_level(member->level));
      const bool voiced =
          plain && moderated &&
          std::any_of(channel.voices.begin(), channel.voices.end(), [&](const std::string& voice) {
            // The voice list is not kept folded, so an entry is folded before the comparison with
            // the already folded member nick.
            return encoding::unicode_lowercase(voice) == member->folded_nick;
          });
      record.members.push_back(ChannelRecordMember{
          .level = member->level,
          .nick = member->nick,
          .shown_name = channel.shown_name(*member, leech),
          .operator_listed = plain && channel.has_operator_rights(member->nick, member->level),
          .voiced = voiced});
    }
    return record;
  };
  return copies_in_creation_order(mutex_, state_, copy);
}

std::expected<ChannelNamesView, ChannelError>
ChannelRegistry::names_view(const SessionHandle& session, std::uint64_t level,
                            std::string_view channel) {
  const bool leech = leech_identity();
  return list_channel(
      channel, [&](Channel* found) -> std::expected<ChannelNamesView, ChannelError> {
        if (found == nullptr) {
          return std::unexpected(ChannelError::InvalidChannel);
        }
        // Two gates: the level must reach the channel's minimum, and a viewer at user level or
        // below must also be in the channel with this very session; the same nick on another
        // session is not enough. Higher levels may look in without joining.
        if (!level_number_at_least(level, found->min_level) ||
            (is_user_or_below(saturated_user_level(level)) &&
             found->member_by_handle(session) == nullptr)) {
          return std::unexpected(ChannelError::PermissionDenied);
        }
        ChannelNamesView view{.name = found->name, .lines = {}};
        std::unordered_set<std::string> listed;
        for (const ChannelMember* member : distinct_members(found->members)) {
          // Entered before the cloak check, so that remote_member_lines also learns of a cloaked
          // local member whose own line is left out.
          listed.insert(member->folded_nick);
          if (member->cloaked && is_user_or_below(saturated_user_level(level))) {
            continue;
          }
          // In an anonymous channel the share count is 0 and the session is withheld, since either
          // could tie the shown name to a real user.
          view.lines.push_back(ChannelNamesLine{
              .shown_name = found->shown_name(*member, leech),
              .shared_files = found->anonymous ? 0 : member->shared_files,
              .link_type = member->link_type,
              .session =
                  found->anonymous ? std::nullopt : std::optional<SessionHandle>(member->handle)});
        }
        for (MemberLine& line : remote_member_lines(*found, listed, leech)) {
          if (line.cloaked && is_user_or_below(saturated_user_level(level))) {
            continue;
          }
          view.lines.push_back(ChannelNamesLine{.shown_name = std::move(line.shown_name),
                                                .shared_files = line.shared_files,
                                                .link_type = line.link_type,
                                                .session = std::nullopt});
        }
        return view;
      });
}

// Local members only: linked and guild members are left out, and nullopt stands for an unknown
// channel. Cloaked members stay in, marked by their flag.
std::expected<std::optional<GuildChannelSnapshot>, ChannelError>
ChannelRegistry::guild_channel_snapshot(std::string_view channel) const {
  return read_channel(channel, [](const Channel* found)
                                   -> std::expected<std::optional<GuildChannelSnapshot>, ChannelError> {
    if (found == nullptr) {
      return std::nullopt;
    }
    GuildChannelSnapshot snapshot{.name = found->name, .topic = found->topic, .members = {}};
    for (const ChannelMember* member : distinct_members(found->members)) {
      // The server's own console user is never announced to the guild.
      if (is_level_number(member->level, UserLevel::Console)) {
        continue;
      }
      snapshot.members.push_back(
          MemberLine{.shown_name = member->nick,
                     .shared_files = found->anonymous ? 0 : member->shared_files,
                     .cloaked = member->cloaked,
                     .link_type = member->link_type});
    }
    return snapshot;
  });
}

// A name that cannot be a key is an error, but an unknown channel is plainly false.
std::expected<bool, ChannelError> ChannelRegistry::is_defined_by_link(std::int64_t link_id,
                                                                      std::string_view channel) const {
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::Encoding);
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  const Channel* found = state_.find(key);
  return found != nullptr && found->origin_link == link_id;
}

} // namespace kestrum
