// The administration's changes of registered channels as whole definitions: they store
// the whole list under the revision read first and let the live registry follow.

#include <algorithm>
#include <utility>

#include "channels/channel_list_jobs.hpp"
#include "channels/records/channel_definition.hpp"
#include "channels/registered_channel_store.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

using Registered = std::expected<RegisteredChannelSnapshot, ChannelStoreError>;

// The stored definition named `name` (any ASCII case), or the end of `list`.
std::vector<ChannelDefinition>::iterator find_registered(std::vector<ChannelDefinition>& list,
                                                         std::string_view name) {
  // The key is folded once here and each entry's key is compared with it, so "LOBBY" finds a
  // channel stored as "Lobby".
  const std::string key = name_key(name);
  return std::ranges::find_if(list, [&](const ChannelDefinition& entry) {
    // The name check comes first and short-circuits, so key() is taken only of an entry whose name
    // can be keyed.
    return is_keyable_name(entry.name()) && entry.key() == key;
  });
}

} // namespace

// Loads the list and its revision, changes one entry and writes the whole list back under that
// revision, so a store write made in between surfaces as Conflict. `create` picks the meaning of a
// match: with it a stored name is a Duplicate, without it a missing one is NotFound.
std::expected<std::string, RegisteredChannelUpsertError>
ChannelJobs::upsert_registered_channel(const RegisteredChannelRequest& request, bool create) const {
  using Error = RegisteredChannelUpsertError;
  return locked([&]() -> std::expected<std::string, Error> {
    Registered registered = load_registered_channels(database_);
    if (!registered) {
      return std::unexpected(Error::Failed);
    }
    // Built for an update too: this checks the request's values and proves the name keyable before
    // the lookup folds it.
    auto definition = ChannelDefinition::create(request.name, request.topic, request.is_private,
                                                 request.min_level, request.member_limit);
    if (!definition || !is_keyable_name(definition->name())) {
      return std::unexpected(Error::Invalid);
    }
    std::vector<ChannelDefinition> list = registered->definitions;
    const auto stored = find_registered(list, definition->name());
    if (stored != list.end()) {
      if (create) {
        return std::unexpected(Error::Duplicate);
      }
      // Rebuilt under the stored name, so a request for "LOBBY" leaves the spelling "Lobby" in
      // place. Operators and voices are not copied over: replace_registered_channels takes the
      // stored lists where these are empty, and the moderated and topic flags from the old row.
      auto rebuilt = ChannelDefinition::create(stored->name(), request.topic, request.is_private,
                                               request.min_level, request.member_limit);
      if (!rebuilt) {
        return std::unexpected(Error::Invalid);
      }
      // create() is not given these texts, so without the copy an update would lose them.
      rebuilt->motd = stored->motd;
      rebuilt->anonymous_label = stored->anonymous_label;
      rebuilt->is_anonymous = request.is_anonymous;
      *stored = std::move(*rebuilt);
      // Makes the final return answer the stored spelling rather than the requested one.
      definition = *stored;
    } else if (!create) {
      return std::unexpected(Error::NotFound);
    } else {
      // The label is cleared after the default texts are filled in, so it ends up empty whatever
      // the filling put there.
      definition->fill_default_texts(language_);
      definition->is_anonymous = request.is_anonymous;
      definition->anonymous_label.clear();
      // The index in the list becomes the display position, so a new channel comes last.
      list.push_back(*definition);
    }
    auto replaced = replace_registered_channels(database_, registered->revision, list);
    if (!replaced) {
      switch (replaced.error().kind) {
      case ChannelStoreError::Kind::TooManyChannels:
        return std::unexpected(Error::TooMany);
      case ChannelStoreError::Kind::RevisionConflict:
        return std::unexpected(Error::Conflict);
      default:
        return std::unexpected(Error::Failed);
      }
    }
    // The store has committed by now: Failed from here means the list is stored but the registry
    // did not take it.
    if (!registry_->apply_registered_channels(*replaced)) {
      return std::unexpected(Error::Failed);
    }
    return definition->name();
  });
}

// Positions close up by themselves, because the shortened list is stored again with its indexes as
// positions. A revision conflict is answered as Storage, like the other store failures.
std::expected<std::string, ChannelError> ChannelJobs::unregister_channel(std::string_view name) const {
  return locked([&]() -> std::expected<std::string, ChannelError> {
    Registered registered = load_registered_channels(database_);
    if (!registered) {
      return std::unexpected(ChannelError::Storage);
    }
    if (!is_keyable_name(name)) {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    std::vector<ChannelDefinition> list = registered->definitions;
    const auto stored = find_registered(list, name);
    if (stored == list.end()) {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    // Copied before the erase, which invalidates the iterator.
    std::string removed = stored->name();
    list.erase(stored);
    auto replaced = replace_registered_channels(database_, registered->revision, list);
    if (!replaced) {
      return std::unexpected(ChannelError::Storage);
    }
    if (auto applied = registry_->apply_registered_channels(*replaced); !applied) {
      return std::unexpected(applied.error());
    }
    return removed;
  });
}

// Only the text of the found entry changes; the motd written is the one in the list, not the old
// row's, so it takes effect in the rewrite.
std::expected<std::string, ChannelMotdError>
ChannelJobs::set_channel_motd(std::string_view name, std::string motd) const {
  return locked([&]() -> std::expected<std::string, ChannelMotdError> {
    Registered registered = load_registered_channels(database_);
    if (!registered) {
      return std::unexpected(ChannelMotdError::Unavailable);
    }
    if (!is_keyable_name(name)) {
      return std::unexpected(ChannelMotdError::NotFound);
    }
    std::vector<ChannelDefinition> list = registered->definitions;
    const auto stored = find_registered(list, name);
    if (stored == list.end()) {
      return std::unexpected(ChannelMotdError::NotFound);
    }
    stored->motd = std::move(motd);
    std::string stored_name = stored->name();
    auto replaced = replace_registered_channels(database_, registered->revision, list);
    if (!replaced || !registry_->apply_registered_channels(*replaced)) {
      return std::unexpected(ChannelMotdError::Unavailable);
    }
    return stored_name;
  });
}

} // namespace kestrum
