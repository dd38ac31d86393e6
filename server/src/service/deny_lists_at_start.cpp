/*
 * Loads two lists from one database, one after the other, and turns each failed load into a log
 * line plus a store-backed substitute.
 */
#include "service/deny_lists_at_start.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

StartDenyLists load_deny_lists_at_start(const Database& database) {
  auto passwords = PasswordDenyList::load(database);
  if (!passwords) {
    DiagnosticLine("KESTRUM_PASSWORD_DENYLIST_DEGRADED load")
        .field("error", error_text(passwords.error()))
        .emit();
  }
  auto user_ids = UserIdBlacklist::load(database);
  if (!user_ids) {
    DiagnosticLine("KESTRUM_USER_ID_BLACKLIST_DEGRADED load")
        .field("error", error_text(user_ids.error()))
        .emit();
  }
  // The branches above only log. The substitute is chosen here for each list separately, so one
  // failed load leaves the other list as loaded.
  return StartDenyLists{passwords ? std::move(*passwords) : PasswordDenyList::with_store(database),
                        user_ids ? std::move(*user_ids) : UserIdBlacklist::with_store(database)};
}

} // namespace kestrum
