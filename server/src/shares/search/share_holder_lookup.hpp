#pragma once

// Which live session stands for the owner of a search row. A user logged in on several
// terminals may hold one file in several of them; the row names one, and the lookup
// prefers, among the user's terminals that hold a file of that name, the first with a
// data port (a firewalled terminal is a poorer source).
//
//   1. The row's session profile, without the live share figure (cached per handle, an
//      absent one too); absent: the row's owner is gone and the caller skips the row.
//   2. The owner key is the profile's nick, Unicode lower-cased; the user's terminals
//      are cached per key. One terminal: that profile, `several_sessions` clear.
//   3. Otherwise the catalogue names the holders (share_holders, on the blocking pool);
//      a failure writes "KESTRUM_SEARCH_DEGRADED error_id=share-holders ..." and counts
//      as no holder. The first holding terminal in the registry's order wins, replaced
//      once by a later holder with a data port when it has none; no holder keeps the
//      row's session. The chosen profile (the row's when the choice has none), with
//      `several_sessions` set.
//
// The caches belong to one search and are used by its task alone; the profile a holder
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
  std::unordered_map<SessionHandle, std::optional<UserProfile>, SessionHandleHash> profiles;
  std::unordered_map<std::string, std::vector<TerminalHandlePair>> terminals;
  // Registry profile lookups made, for tests of the cache.
  std::size_t profile_lookups = 0;
};

// `profile` points into the caches: valid while they live.
struct ShareHolder {
  const UserProfile* profile = nullptr;
  std::string owner_key;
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
