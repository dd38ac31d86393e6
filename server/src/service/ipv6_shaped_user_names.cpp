/*
 * Reads the matching names once and writes at most one diagnostic line, with either the error or
 * the names.
 */
#include "service/ipv6_shaped_user_names.hpp"

#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "persistence/accounts/registered_users.hpp"

namespace kestrum {

void report_ipv6_shaped_user_names(const Database& database) {
  const auto names = list_ipv6_shaped_user_names(database);
  if (!names) {
    DiagnosticLine("KESTRUM_IPV6_SHAPED_USERNAMES_DEGRADED")
        .field("error", error_text(names.error()))
        .emit();
    return;
  }
  if (names->empty()) {
    return;
  }
  std::string joined;
  for (const std::string& name : *names) {
    // The comma goes before each name except the first, so a:1 and b:2 give a:1,b:2.
    if (!joined.empty()) {
      joined += ',';
    }
    joined += name;
  }
  DiagnosticLine("KESTRUM_IPV6_SHAPED_USERNAMES")
      .field("count", names->size())
      .field("names", joined)
      .emit();
}

} // namespace kestrum
