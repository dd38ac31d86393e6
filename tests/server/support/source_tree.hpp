#pragma once

// A file of the source tree (the documentation, the administration page) by its path
// from the tree's root, for the tests that hold a table of the code to a file that names
// it too. ctest names the source folder; run by hand, the compiler wrote this file's path
// relative to the build folder, the one above the test program's.

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrum::testing {

inline std::filesystem::path source_file(std::string_view relative) {
  const char* configured = std::getenv("KESTRUM_SOURCE_DIR");
  std::filesystem::path root;
  if (configured != nullptr && *configured != '\0') {
    root = configured;
  } else {
    std::error_code ignored;
    const std::filesystem::path build =
        std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
    // tests/server/support/ below the root.
    root = (build / std::filesystem::path(__FILE__))
               .parent_path()
               .parent_path()
               .parent_path()
               .parent_path();
  }
  return root / relative;
}

} // namespace kestrum::testing
