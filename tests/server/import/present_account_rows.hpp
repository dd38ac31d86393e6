#pragma once

// The rows a registered account has, as the statements that store them, for the import's
// tests that need accounts already present in the main database.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrum::testing {

inline std::vector<std::string> present_account_statements(std::string_view name) {
  return {
      fmt::format("INSERT INTO users (id, username, username_key, username_key_version, "
                  "password_hash, password_kind, level, enabled, created_at, updated_at, "
                  "created_by) VALUES (randomblob(16), '{0}', lower('{0}'), 1, 'h', 'normal', "
                  "1, 1, 10, 10, 'test')",
                  name),
      fmt::format("INSERT INTO user_state (user_id, generic_wallop_preference) SELECT id, "
                  "'visible' FROM users WHERE username = '{}'",
                  name),
      fmt::format("INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) "
                  "SELECT id, 1, 't', 't' FROM users WHERE username = '{}'",
                  name),
      fmt::format("INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM "
                  "users WHERE username = '{}'",
                  name),
      fmt::format("INSERT INTO point_accounts (user_id, balance, updated_at) SELECT id, 0, "
                  "'2024-01-01T00:00:00.000Z' FROM users WHERE username = '{}'",
                  name),
  };
}

} // namespace kestrum::testing
