#pragma once

// The command line's import into a fresh data root. "main.sqlite" is never written in
// place: a pre-import backup of it is copied to "state/vantrel-import.sqlite" (the
// staged copy), the settings, bans and users are written into that copy, the copy
// becomes the pending restore, and the restore mechanism swaps it in for "main.sqlite"
// with a rollback copy. Every failure leaves "main.sqlite" as it was, or names the
// files to look at. Blocking file, database and Argon2 work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_prepare.hpp"
#include "import/plan/vantrel_source.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"
#include "persistence/import/account_import.hpp"

namespace kestrum {

inline constexpr std::string_view kVantrelStagedCopyName = "vantrel-import.sqlite";

struct VantrelApplyOutcome {
  std::uint64_t imported_users = 0;
  std::vector<std::uint64_t> unusable_password_lines;
  std::uint64_t imported_bans = 0;
  std::string backup_file; // the generation's file name in "backups"
  bool enabled_two_byte_usernames = false;
  friend bool operator==(const VantrelApplyOutcome&, const VantrelApplyOutcome&) = default;
};

// The accounts of the import, the lines of those written without a usable password and
// the lines of the users whose names the target refuses.
struct VantrelUserRows {
  std::vector<ImportedAccount> accounts;
  std::vector<std::uint64_t> unusable_password_lines;
  std::vector<std::uint64_t> refused_name_lines;
};

// Each importable user in file order: a reserved-name line is left out, and so is a name
// that import_name_refusal refuses under the planned two-byte switch (the rule of the
// administration's import too); one without a usable password is written without one; a level above 5 stops with TargetDatabase; a
// cleared-leech line has its last seen time and address set to 0.
[[nodiscard]] std::expected<VantrelUserRows, VantrelImportError>
vantrel_user_rows(const VantrelSource& source, const PreparedImport& prepared);

// The 22-member summary stored as the details of the import's audit row; its
// rejectedNameLines are the source's and `refused_lines` (vantrel_user_rows), in order.
[[nodiscard]] JsonValue vantrel_import_summary(const VantrelSource& source,
                                               const PreparedImport& prepared,
                                               std::string_view backup_file,
                                               std::uint64_t imported_bans,
                                               std::uint64_t imported_users,
                                               const std::vector<std::uint64_t>& unusable_lines,
                                               const std::vector<std::uint64_t>& refused_lines);

// `stopped`, or CleanupFailed carrying it with the family members of `staged` still
// present when they cannot be removed.
[[nodiscard]] VantrelImportError remove_staged_copy(VantrelImportError stopped,
                                                    const std::filesystem::path& staged);

// `target` is "main.sqlite" of `data_root`, opened and checked by the caller.
[[nodiscard]] std::expected<VantrelApplyOutcome, VantrelImportError>
run_vantrel_import(const VantrelSource& source, const PreparedImport& prepared,
                   const Database& target, const std::filesystem::path& data_root);

} // namespace kestrum
