/*
 * Turns the software text of each login into a display name and a case-folded key, then adds one
 * to that key's row. A batch shares one leased connection and one immediate transaction, and it
 * takes effect only at the final commit.
 */
#include "persistence/activity/client_software_stats.hpp"

#include <utility>

#include "core/text_trim.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kDisplayNameChars = 32;

// The conflict branch leaves display_name alone: "Abc" followed by "ABC" gives one row, "Abc",
// with count 2.
constexpr std::string_view kCountLogin =
    "INSERT INTO client_software_stats (normalized_key, display_name, login_count) VALUES (?1, "
    "?2, 1) ON CONFLICT(normalized_key) DO UPDATE SET login_count = login_count + 1";

} // namespace

ClientSoftwareName client_software_name(std::string_view client_software) {
  // Trimming comes before cutting, so leading spaces use up none of the 32 characters. The key is
  // folded from the cut name, so texts that differ only beyond it share a row.
  const std::string_view display =
      utf8_prefix(trim_white_space(client_software), kDisplayNameChars);
  return {std::string(display), encoding::unicode_lowercase(display)};
}

std::expected<void, AccountStoreError>
count_client_software_logins(const Database& db, std::span<const std::string> client_softwares) {
  if (client_softwares.empty()) {
    return {};
  }
  auto connection = db.lease_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // One transaction for the lot: a commit costs far more than the statement it ends.
  auto transaction = Transaction::immediate(**connection);
  if (!transaction) {
    return std::unexpected(AccountStoreError(std::move(transaction.error())));
  }
  for (const std::string& client_software : client_softwares) {
    const ClientSoftwareName name = client_software_name(client_software);
    if (auto counted = execute(*connection, kCountLogin, std::string_view(name.key),
                               std::string_view(name.display_name));
        !counted) {
      return std::unexpected(AccountStoreError(std::move(counted.error())));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(AccountStoreError(std::move(committed.error())));
  }
  return {};
}

} // namespace kestrum
