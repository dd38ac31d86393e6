#pragma once

// Writing a selected import: the passwords of the selected users prepared ahead (hashed
// and sealed, so the slow part runs before anything is locked), and the one transaction
// in which users, bans and linked servers are written with the audit row that carries
// the report. Blocking database and Argon2id work.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_restart_request.hpp"
#include "import/writing/vantrel_selection.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

// Called after each user: users done, users to prepare.
using PasswordProgress = std::function<void(std::size_t done, std::size_t total)>;

// For each selected user in selection order: its password, or "unusable-" and a fresh
// hyphenated version-4 UUID for a user without one (nobody can log in with it), checked
// (1 to 1024 bytes, no control character: TargetDatabase), hashed and sealed with
// `cipher`, keyed by its users-file line. Without a users part the map is empty.
[[nodiscard]] std::expected<PreparedPasswords, VantrelImportError>
prepare_import_passwords(const VantrelImportSelection& selection, const ApplicationCipher& cipher,
                         const PasswordProgress& progress = {});

// Under the store's writer lock, in one "BEGIN IMMEDIATE" transaction: the selected
// users (new, or over the present account of the same name key), the bans, the linked
// servers, and the "applied" audit row with `report` by `actor`. Whatever the database
// replaces must be what the selection announced (TargetChanged "users", "bans" or
// "linked-servers"); a selected user without a prepared password is TargetChanged
// "users". Any failure rolls everything back.
[[nodiscard]] std::expected<void, VantrelImportError>
run_import_users_transaction(const Database& database, const ApplicationCipher& cipher,
                             const VantrelImportSelection& selection,
                             const PreparedPasswords& passwords, const JsonValue& report,
                             std::string_view actor);

} // namespace kestrum
