#include "startup/init_command.hpp"

#include "core/console_lines.hpp"
#include "persistence/data_root/data_root.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

int run_init_command(std::span<const std::string> words) {
  if (words.size() != 2 || words[0] != "--data-dir") {
    write_error_line("unsupported arguments: use init --data-dir <absolute-path>");
    return 2;
  }
  const auto data_root = open_data_root_for_serve(words[1]);
  if (!data_root) {
    return report_data_root_error(data_root.error());
  }
  const std::filesystem::path main_database = data_root->path() / kMainDatabaseFileName;
  const auto database = Database::open(main_database);
  if (!database) {
    return report_data_root_error(DataRootError{
        "open-main-database", main_database,
        "correct the main.sqlite file or move it aside and retry", error_text(database.error())});
  }
  return 0;
}

} // namespace kestrum
