#include "shares/search/share_holder_lookup.hpp"

#include <algorithm>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {
namespace {

const std::optional<UserProfile>& cached_profile(const ShareQuerySources& sources,
                                                 ShareHolderCaches& caches,
                                                 const SessionHandle& handle) {
  auto found = caches.profiles.find(handle);
  if (found == caches.profiles.end()) {
    ++caches.profile_lookups;
    // Result lines never show the share figure: no catalogue read on the caller's thread.
    found = caches.profiles
                .emplace(handle, sources.registry->user_profile_by_session_without_shares(handle))
                .first;
  }
  return found->second;
}

} // namespace

boost::asio::awaitable<std::optional<ShareHolder>>
lookup_share_holder(const ShareQuerySources& sources, ShareHolderCaches& caches,
                    const SessionHandle& row_session, std::string_view file_name) {
  // The caches' entries keep their place while others are added.
  const std::optional<UserProfile>& row_profile = cached_profile(sources, caches, row_session);
  if (!row_profile) {
    co_return std::nullopt;
  }
  std::string owner_key = encoding::unicode_lowercase(row_profile->name);
  auto terminals = caches.terminals.find(owner_key);
  if (terminals == caches.terminals.end()) {
    terminals =
        caches.terminals.emplace(owner_key, sources.registry->terminal_handles_by_username(owner_key))
            .first;
  }
  if (terminals->second.size() <= 1) {
    co_return ShareHolder{&*row_profile, std::move(owner_key), false};
  }

  auto job = [storage = sources.storage, owner_key, file_name = std::string(file_name)] {
    return storage.share_holders(owner_key, file_name);
  };
  auto holders = co_await sources.pool->run(std::move(job));
  if (!holders) {
    DiagnosticLine("KESTRUM_SEARCH_DEGRADED")
        .field("error_id", "share-holders")
        .field("error", error_text(holders.error()))
        .emit();
    holders.emplace();
  }
  const TerminalHandlePair* choice = nullptr;
  for (const TerminalHandlePair& terminal : terminals->second) {
    if (std::ranges::find(*holders, terminal.handle) == holders->end()) {
      continue;
    }
    if (choice == nullptr) {
      choice = &terminal;
    } else if (choice->data_port == 0 && terminal.data_port != 0) {
      choice = &terminal;
      break;
    }
  }
  if (choice == nullptr || choice->handle == row_profile->handle) {
    co_return ShareHolder{&*row_profile, std::move(owner_key), true};
  }
  const std::optional<UserProfile>& chosen = cached_profile(sources, caches, choice->handle);
  co_return ShareHolder{chosen ? &*chosen : &*row_profile, std::move(owner_key), true};
}

} // namespace kestrum
