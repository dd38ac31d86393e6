#pragma once

// A service object over a scratch main database whose session runtime holds only a
// test registry (and, when set, a user directory): what the small status sources and
// lookups of the service read, without starting the service.

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum::testing {

inline Database open_scratch_main_database(const ScratchDir& dir) {
  auto opened = Database::open(dir.file("main.sqlite"));
  EXPECT_TRUE(opened.has_value());
  return std::move(opened).value();
}

struct ServiceOverRegistry {
  ServiceOverRegistry() {
    auto runtime = std::make_shared<SessionRuntime>();
    runtime->registry = harness.registry;
    service.install_session_runtime(std::move(runtime));
  }

  // Replaces the runtime with one that also holds `directory`.
  void use_directory(std::shared_ptr<UserDirectory> directory) {
    auto runtime = std::make_shared<SessionRuntime>();
    runtime->registry = harness.registry;
    runtime->user_directory = std::move(directory);
    service.install_session_runtime(std::move(runtime));
  }

  ScratchDir dir;
  OpenNapService service{open_scratch_main_database(dir)};
  RegistryHarness harness;
};

} // namespace kestrum::testing
