#pragma once

// The two deny lists as the service starts with them: the password deny list loaded
// first, then the user-id block list. A list that cannot be loaded is logged
// ("KESTRUM_PASSWORD_DENYLIST_DEGRADED load error=..." or
// "KESTRUM_USER_ID_BLACKLIST_DEGRADED load error=...") and replaced by an empty list over
// the same store, which the administration API can still fill: the start never fails
// here. Blocks (SQLite).

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct StartDenyLists {
  PasswordDenyList passwords;
  UserIdBlacklist user_ids;
};

[[nodiscard]] StartDenyLists load_deny_lists_at_start(const Database& database);

} // namespace kestrum
