/*
 * Resolves a search row to the session its result line shows, reading the catalogue only when the
 * user has several terminals. Both the row's session and a chosen other one go through
 * cached_owner, so the returned pointer leads into the caller's caches.
 */
#include "shares/search/share_holder_lookup.hpp"

#include <algorithm>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

const std::optional<UserProfileWithTerminals>& cached_owner(const ShareQuerySources& sources,
                                                            ShareHolderCaches& caches,
                                                            const SessionHandle& handle) {
  auto found = caches.owners.find(handle);
  if (found == caches.owners.end()) {
    ++caches.profile_lookups;
    // Result lines never show the share figure: no catalogue read on the caller's thread.
    found = caches.owners.emplace(handle, sources.registry->user_profile_with_terminals(handle)).first;
  }
  return found->second;
}

} // namespace

boost::asio::awaitable<std::optional<ShareHolder>>
lookup_share_holder(const ShareQuerySources& sources, ShareHolderCaches& caches,
                    const SessionHandle& row_session, std::string_view file_name) {
  // The caches' entries keep their place while others are added.
  const std::optional<UserProfileWithTerminals>& row_owner = cached_owner(sources, caches, row_session);
  if (!row_owner) {
    co_return std::nullopt;
  }
  const std::vector<TerminalHandlePair>& terminals = row_owner->terminals;
  // An empty list ends here too: with nothing to choose between, the pool is not used.
  if (terminals.size() <= 1) {
    co_return ShareHolder{&*row_owner, false};
  }

  auto job = [storage = sources.storage, owner_key = row_owner->username_key,
              file_name = std::string(file_name)] { return storage.share_holders(owner_key, file_name); };
  auto holders = co_await sources.pool->run(std::move(job));
  if (!holders) {
    DiagnosticLine("KESTRUM_SEARCH_DEGRADED")
        .field("error_id", "share-holders")
        .field("error", error_text(holders.error()))
        .emit();
    // Puts an empty list in place of the error, so the dereference in the loop is valid.
    holders.emplace();
  }
  const TerminalHandlePair* choice = nullptr;
  for (const TerminalHandlePair& terminal : terminals) {
    if (std::ranges::find(*holders, terminal.handle) == holders->end()) {
      continue;
    }
    // With holders A (port 0), B (port 0) and C (port 5000), A is taken, B passed over and C
    // replaces A. Had A a port, no later holder would replace it.
    if (choice == nullptr) {
      choice = &terminal;
    } else if (choice->data_port == 0 && terminal.data_port != 0) {
      choice = &terminal;
      break;
    }
  }
  if (choice == nullptr || choice->handle == row_owner->profile.handle) {
    co_return ShareHolder{&*row_owner, true};
  }
  // The terminal list is as old as the cached row owner, so the chosen session may have ended
  // since.
  const std::optional<UserProfileWithTerminals>& chosen = cached_owner(sources, caches, choice->handle);
  co_return ShareHolder{chosen ? &*chosen : &*row_owner, true};
}

} // namespace kestrum
