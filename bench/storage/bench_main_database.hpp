#pragma once

// A main database for the storage benchmarks, built once per process in a folder of its
// own under the temporary directory and removed when the process exits, and the plain
// statements that fill it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/database/database.hpp"

namespace kestrum::bench {

// Runs `sql` on `connection`; a failure throws, naming the statement and SQLite's error.
inline void run_sql(Connection& connection, const std::string& sql) {
  if (auto ran = connection.exec(sql); !ran) {
    throw std::runtime_error(sql + ": " + kestrum::error_text(ran.error()));
  }
}

// A migrated "main.sqlite" in the folder `name`-<process id>, after `populate` ran on a
// connection to it.
inline std::filesystem::path
scratch_main_database(const std::string& name, const std::function<void(Connection&)>& populate) {
  static std::vector<std::filesystem::path> folders;
  if (folders.empty()) {
    std::atexit([] {
      for (const std::filesystem::path& folder : folders) {
        std::filesystem::remove_all(folder);
      }
    });
  }
  const auto dir =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  folders.push_back(dir);
  const auto file = dir / "main.sqlite";
  auto opened = Database::open(file);
  if (!opened) {
    throw std::runtime_error(error_debug(opened.error()));
  }
  auto connection = opened->open_connection();
  if (!connection) {
    throw std::runtime_error(error_debug(connection.error()));
  }
  populate(*connection);
  return file;
}

} // namespace kestrum::bench
