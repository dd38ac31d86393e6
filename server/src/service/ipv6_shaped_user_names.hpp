#pragma once

// The start's report of registered names that hold a ":" and so look like IPv6
// addresses to operators and tools: one line
// "KESTRUM_IPV6_SHAPED_USERNAMES count=<n> names=<name>,<name>..." when there are any,
// nothing when there are none, and
// "KESTRUM_IPV6_SHAPED_USERNAMES_DEGRADED error=<text>" when the names cannot be read.
// Nothing depends on the outcome. Blocks (SQLite, a connection of its own).

#include "persistence/database/database.hpp"

namespace kestrum {

void report_ipv6_shaped_user_names(const Database& database);

} // namespace kestrum
