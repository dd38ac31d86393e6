/*
 * Claims a uniquely named directory on construction, hands out paths below it and deletes the tree
 * on destruction, so the object must outlive any use of those files.
 */
#pragma once

// A fresh directory for one test's database files, removed with everything in it when
// the test ends. It lies under $KESTRUM_TEST_TMP when set, else the system temp folder.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kestrum::testing {

class ScratchDir {
public:
  ScratchDir() {
    const char* configured = std::getenv("KESTRUM_TEST_TMP");
    // An empty variable counts as unset.
    const std::filesystem::path base = configured != nullptr && *configured != '\0'
                                           ? std::filesystem::path(configured)
                                           : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    // Shared by all instances in the process; being atomic, it gives concurrent constructors
    // different numbers.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          base / ("kestrum-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(random()));
      // Returns false if the directory already exists, so only a newly made one is adopted;
      // otherwise another name is tried.
      if (std::filesystem::create_directory(candidate)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("could not create a scratch directory");
  }
  // A copy would delete the same tree a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Only joins the name to the directory; no file is created.
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

} // namespace kestrum::testing
