#pragma once

// Points XDG_CONFIG_HOME at a fresh scratch directory for one test and puts the previous
// value back, so autostart entries are written there and never in the user's home.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

class ScopedConfigHome {
public:
  ScopedConfigHome() {
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) {
      previous_ = previous;
    }
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;
  ~ScopedConfigHome() {
    if (previous_) {
      ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  [[nodiscard]] std::filesystem::path entry() const {
    return dir_.path() / "autostart" / "kestrum-server.desktop";
  }

private:
  ScratchDir dir_;
  std::optional<std::string> previous_;
};

} // namespace kestrum::testing
