#pragma once

// Which live session stands for the owner of a search row. A user logged in on several
// terminals may hold one file in several of them; the row names one, and the lookup
// prefers, among the user's terminals that hold a file of that name, the first with a
// data port (a firewalled terminal is a poorer source).
//
//   1. The row's session as the registry gives it in one lookup: profile without the live
//      share figure, the user's key, the terminal's alive cell and the user's live
//      terminals (cached per handle, an absent one too); absent: the row's owner is gone
//      and the caller skips the row. One terminal: that owner, `several_sessions` clear.
//   2. Otherwise the catalogue names the holders (share_holders, on the blocking pool);
//      a failure writes "KESTRUM_SEARCH_DEGRADED error_id=share-holders ..." and counts
//      as no holder. The first holding terminal in the registry's order wins, replaced
//      once by a later holder with a data port when it has none; no holder keeps the
//      row's session. The chosen terminal (the row's when the choice has left meanwhile),
//      with `several_sessions` set.
//
// The caches belong to one search and are used by its task alone; the owner a holder
// names lives in them. Registry calls take the registry's locks for the call only.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_views.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {

struct ShareHolderCaches {
  std::unordered_map<SessionHandle, std::optional<UserProfileWithTerminals>, SessionHandleHash> owners;
  // Registry lookups made, for tests of the cache.
  std::size_t profile_lookups = 0;
};

// `owner` points into the caches: valid while they live.
struct ShareHolder {
  const UserProfileWithTerminals* owner = nullptr;
  bool several_sessions = false;
};

// Where a search's catalogue reads and registry calls go.
struct ShareQuerySources {
  ShareStorage storage;
  const SessionRegistry* registry = nullptr;
  BlockingPool* pool = nullptr;
};

[[nodiscard]] boost::asio::awaitable<std::optional<ShareHolder>>
lookup_share_holder(const ShareQuerySources& sources, ShareHolderCaches& caches,
                    const SessionHandle& row_session, std::string_view file_name);

} // namespace kestrum
