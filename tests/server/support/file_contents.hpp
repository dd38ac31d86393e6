#pragma once

// The whole content of a file the code under test wrote, as bytes; a file that cannot be
// opened reads as empty.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrum::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kestrum::testing
