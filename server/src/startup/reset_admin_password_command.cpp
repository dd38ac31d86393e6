#include "startup/reset_admin_password_command.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/console_lines.hpp"
#include "json/json_value.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/data_root/data_root.hpp"
#include "persistence/database/database.hpp"
#include "startup/serve_options.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kUsage =
    "unsupported arguments: use reset-admin-password [--data-root <absolute-path>] (removes "
    "the admin panel username and password and sets admin access to this PC only without a "
    "password; stop the server that uses the data root first)";

int report_reset_failure(const AccountStoreError& error) {
  JsonValue::Object report;
  report.emplace("error", error_text(error));
  report.emplace("stage", "reset-admin-password");
  write_error_line(JsonValue(std::move(report)).to_json_text());
  return 1;
}

} // namespace

int run_reset_admin_password_command(std::span<const std::string> words) {
  std::filesystem::path root;
  if (words.empty()) {
    auto directory = program_directory();
    if (!directory) {
      write_error_line("reset-admin-password could not locate the program directory: " +
                       directory.error());
      return 2;
    }
    root = std::move(*directory);
  } else if (words.size() == 2 && words[0] == "--data-root") {
    root = words[1];
  } else {
    write_error_line(kUsage);
    return 2;
  }
  if (!root.is_absolute()) {
    write_error_line(kUsage);
    return 2;
  }

  const auto data_root = open_existing_data_root(root);
  if (!data_root) {
    return report_data_root_error(data_root.error());
  }
  const auto database = Database::open(data_root->path() / kMainDatabaseFileName);
  if (!database) {
    return report_reset_failure(database.error());
  }
  const auto removed = clear_admin_credentials(*database, "command-line");
  if (!removed) {
    return report_reset_failure(removed.error());
  }
  write_output_line(std::string("admin_credentials=") + (*removed ? "removed" : "absent") +
                    " admin_access=loopback-without-password");
  return 0;
}

} // namespace kestrum
