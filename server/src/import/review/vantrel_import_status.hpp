#pragma once

// The one status slot the administration import routes and the import job share: the
// job state the page polls, the folder of the last scan, the preview an apply may
// start, the reviewed files of that preview and the preview counter. One per process,
// never stored: a start (also the one an import asks for) begins at idle. Every read
// and change happens under its lock, held only for short steps, never across file,
// database or pool work. The slot is busy while a job hashes, writes or restarts.
//
// The reviewed files hold the users file with its passwords; they are wiped when the
// job ends or a new scan or preview replaces them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "documents/admin_api/import_documents.hpp"
#include "import/folder/import_folder.hpp"
#include "import/review/vantrel_import_review.hpp"
#include "import/plan/vantrel_restart_request.hpp"
#include "import/writing/vantrel_selection.hpp"

namespace kestrum {

struct ScannedFolder {
  std::string folder; // as the scan request named it
  ImportInventory inventory;
};

struct PreparedPreview {
  std::string folder;
  std::uint64_t preview_id = 0;
  std::set<ImportTarget> targets;
  std::optional<std::set<std::string>> channels;
  Fingerprint confirmed;
  ImportReplacements replacements; // what the reviewed selection replaced
};

class VantrelImportStatus {
public:
  VantrelImportStatus() = default;
  VantrelImportStatus(const VantrelImportStatus&) = delete;
  VantrelImportStatus& operator=(const VantrelImportStatus&) = delete;
  ~VantrelImportStatus() { wipe_reviewed_files(files); }

  std::mutex mutex;
  admin_api::ImportJobState job;
  std::optional<ScannedFolder> scanned;
  std::optional<PreparedPreview> prepared;
  ReviewedFiles files;
  std::uint64_t counter = 0;

  // Call with the lock held.
  [[nodiscard]] bool busy() const noexcept;
  // The reviewed files as {name, size}, in name order. Call with the lock held.
  [[nodiscard]] std::vector<admin_api::ImportFileEntry> file_entries() const;
};

// Replaces the job state under the slot's lock.
void set_import_job_state(VantrelImportStatus& status, admin_api::ImportJobState state);

[[nodiscard]] admin_api::ImportJobState hashing_state(std::uint64_t done, std::uint64_t total);
[[nodiscard]] admin_api::ImportJobState plain_job_state(admin_api::ImportJobPhase phase);
[[nodiscard]] admin_api::ImportJobState failed_job_state(JsonValue error);

// Two folder paths name the same folder when their components are equal (a repeated or
// trailing separator makes no difference).
[[nodiscard]] bool same_import_folder(std::string_view left, std::string_view right);

// Whether an apply's `requested` folder names the preview's `stored` folder: white space
// trimmed from both ends of `requested`; then both compared component by component, the
// slash and the backslash both separating, repeated and trailing separators and "."
// components making no difference, a leading separator kept apart (an absolute path is
// not a relative one), and the components' bytes compared exactly (letter case matters).
// A page may write the preview's folder with either separator.
[[nodiscard]] bool same_apply_folder(std::string_view requested, std::string_view stored);

} // namespace kestrum
