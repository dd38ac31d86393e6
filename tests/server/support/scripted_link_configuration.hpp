#pragma once

// A LinkedServerRepository whose configuration load answers what the test sets (by
// default an empty configuration) and records the thread it ran on, for tests of the
// link start-up and the supervisor pass. The link tasks a test starts may still read the
// link settings from its database: that one lies in a folder of its own under the
// system's temporary folder, removed with the object, never in the working folder.
// Thread-safe.

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "links/store/linked_server_repository.hpp"
#include "persistence/database/database.hpp"

namespace kestrum::testing {

class ScriptedLinkConfiguration final : public LinkedServerRepository {
public:
  ScriptedLinkConfiguration() : ScriptedLinkConfiguration(scratch_database()) {}
  ~ScriptedLinkConfiguration() {
    std::error_code ignored;
    std::filesystem::remove_all(database_.parent_path(), ignored);
  }
  ScriptedLinkConfiguration(const ScriptedLinkConfiguration&) = delete;
  ScriptedLinkConfiguration& operator=(const ScriptedLinkConfiguration&) = delete;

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
  explicit ScriptedLinkConfiguration(std::filesystem::path database)
      : LinkedServerRepository(
            Database::without_migration(database),
            std::make_shared<const LinkSettingsStore>(Database::without_migration(database))),
        database_(std::move(database)) {}

  static std::filesystem::path scratch_database() {
    std::string folder = (std::filesystem::temp_directory_path() / "kestrum-links-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      throw std::filesystem::filesystem_error("no scratch folder for the link settings",
                                              std::error_code(errno, std::generic_category()));
    }
    return std::filesystem::path(folder) / "main.sqlite";
  }

  std::filesystem::path database_;
  mutable std::mutex mutex_;
  std::expected<LinkConfiguration, LinkedServerStoreError> configuration_ = LinkConfiguration{};
  mutable std::optional<std::thread::id> load_thread_;
};

} // namespace kestrum::testing
