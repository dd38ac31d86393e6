#pragma once

// A reviewed import carried across a restart. The import job writes the request file
// "state/vantrel-import-request.json" (the reviewed files, the prepared passwords, the
// fingerprint the administrator confirmed, the actor); the next start reads it once,
// deletes it before parsing (so a failing apply is never repeated), selects again on
// the main database and, when the fingerprint still matches, takes a pre-import backup,
// writes the import into a staged copy of that backup ("state/vantrel-import.sqlite")
// and swaps the copy in for "main.sqlite" through the restore mechanism. "main.sqlite"
// is never edited in place. The request holds password material: it is written
// owner-only and never logged. Blocking; the start runs it under the data-root lock
// before anything opens the main database.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "import/errors/vantrel_import_api_error.hpp"
#include "import/plan/vantrel_restart_request.hpp"
#include "import/writing/vantrel_selection.hpp"
#include "json/json_value.hpp"

namespace kestrum {

inline constexpr std::string_view kVantrelRequestFileName = "vantrel-import-request.json";

[[nodiscard]] std::filesystem::path vantrel_request_path(const std::filesystem::path& data_root);

// The pending-restore and rollback-copy checks first (their import errors); then the
// request written through "<name>.tmp" (created owner-only, flushed, renamed over an
// older request, the folder flushed). RequestFormat when it does not serialise;
// RequestIo, with the temporary file removed, when any file step fails.
[[nodiscard]] std::expected<void, VantrelImportApiError>
write_vantrel_restart_request(const std::filesystem::path& data_root,
                              const RestartRequest& request);

struct VantrelImportNothingPending {};
struct VantrelImportNotApplied {}; // the review no longer matches: "changed"
struct VantrelImportApplied {
  JsonValue report;
  std::string backup_file;
};
using VantrelImportOutcome =
    std::variant<VantrelImportNothingPending, VantrelImportNotApplied, VantrelImportApplied>;

// `now`: seconds since 1970 (ban expiry is judged against it).
[[nodiscard]] std::expected<VantrelImportOutcome, VantrelImportApiError>
apply_vantrel_import(const std::filesystem::path& data_root, std::int64_t now);

} // namespace kestrum
