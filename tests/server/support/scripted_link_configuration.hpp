#pragma once

// A LinkedServerRepository whose configuration load answers what the test sets (by
// default an empty configuration) and records the thread it ran on, for tests of the
// link start-up and the supervisor pass. Its database is never opened. Thread-safe.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "links/store/linked_server_repository.hpp"
#include "persistence/database.hpp"

namespace kestrum::testing {

class ScriptedLinkConfiguration final : public LinkedServerRepository {
public:
  ScriptedLinkConfiguration()
      : LinkedServerRepository(Database::without_migration("unused-main.sqlite"),
                               std::make_shared<const LinkSettingsStore>(
                                   Database::without_migration("unused-main.sqlite"))) {}

  std::expected<LinkConfiguration, LinkedServerStoreError> load_configuration() const override {
    const std::lock_guard lock(mutex_);
    load_thread_ = std::this_thread::get_id();
    return configuration_;
  }

  void answer(std::expected<LinkConfiguration, LinkedServerStoreError> configuration) {
    const std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
  }
  void answer_enabled(std::vector<LinkedServerEntry> enabled) {
    answer(LinkConfiguration{std::move(enabled), {}});
  }
  [[nodiscard]] std::optional<std::thread::id> load_thread() const {
    const std::lock_guard lock(mutex_);
    return load_thread_;
  }

private:
  mutable std::mutex mutex_;
  std::expected<LinkConfiguration, LinkedServerStoreError> configuration_ = LinkConfiguration{};
  mutable std::optional<std::thread::id> load_thread_;
};

} // namespace kestrum::testing
