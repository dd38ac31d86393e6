#pragma once

// The import job the administration apply route starts: it repeats the review against
// the current data from the reviewed files, refuses when anything changed ("changed"),
// prepares the passwords with progress after each user, then either writes users, bans
// and linked servers into the live main database (after a pre-import backup, in one
// transaction) or, when settings or channels are chosen, writes the restart request
// the next start applies and asks for the restart. It answers no request: every
// outcome ends in the job state of the shared status slot, and the slot's reviewed
// files and preview are dropped when it ends. One job at a time: the apply route
// starts it only while the slot is not busy.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "import/errors/vantrel_import_api_error.hpp"
#include "import/review/vantrel_import_status.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct VantrelImportJobInputs {
  std::shared_ptr<VantrelImportStatus> status;
  Database database;
  std::filesystem::path data_root;
  BlockingPool* pool = nullptr;
  // Makes stored linked servers take effect in the running link layer; answers whether
  // it did. Unset: imported links wait for the next start (linksApplied false).
  std::function<boost::asio::awaitable<bool>()> reload_linked_servers;
  // The server-process restart; the failure's display text when it cannot start.
  std::function<std::expected<void, std::string>()> restart;
  // Shared with the administration page's own restart and shutdown: at most one
  // restart is asked through it.
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
  // Whole seconds since 1970 (ban expiry is judged against it).
  std::function<std::int64_t()> now;
  // Tells the linked servers of the accounts a live import wrote (their stored names), as
  // the link layer tells them of any other account made or changed here. Unset: they
  // learn of them at the next link.
  std::function<void(std::vector<std::string>)> publish_accounts;
};

struct VantrelImportAppliedLive {
  std::string backup_file;
  JsonValue report;
  std::vector<std::string> accounts; // the names of the accounts written
};
struct VantrelImportHandedToRestart {};
using VantrelImportJobResult = std::variant<VantrelImportAppliedLive, VantrelImportHandedToRestart>;

// Writes users, bans and links of a reviewed import into the database in service:
// RestartRequired for settings or channels, Changed when the selection's fingerprint
// or replacements are not the reviewed ones; then the pre-import backup, the report and
// the one transaction.
[[nodiscard]] std::expected<VantrelImportAppliedLive, VantrelImportApiError>
apply_vantrel_import_live(const Database& database, const std::filesystem::path& data_root,
                          const ReviewedFiles& files, const PreparedPreview& preview,
                          const PreparedPasswords& passwords, std::string_view actor,
                          std::int64_t now);

// The job's blocking body.
[[nodiscard]] std::expected<VantrelImportJobResult, VantrelImportApiError>
execute_vantrel_import_job(const VantrelImportJobInputs& inputs, const PreparedPreview& preview,
                           const std::string& actor);

// The job task; ends by itself.
boost::asio::awaitable<void> run_vantrel_import_job(VantrelImportJobInputs inputs,
                                                    PreparedPreview preview, std::string actor);

} // namespace kestrum
