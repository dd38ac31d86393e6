#include "extension/extension_backup_flags.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct FixedBackupService final : BackupStorageService {
  FixedBackupService(bool is_on, bool flag_set) : enabled(is_on), flag(flag_set) {}
  void open_registry(const VwbBackupSettings&) override {}
  bool is_enabled() const override { return enabled; }
  bool registry_flag() const override { return flag; }
  bool enabled;
  bool flag;
};

TEST(ExtensionBackupFlags, FollowTheServiceAndNeverFlagWhileDisabled) {
  struct Case {
    const char* name;
    std::shared_ptr<const BackupStorageService> service;
    bool enabled;
    bool flag;
  };
  const Case cases[] = {
      {"no service", nullptr, false, false},
      {"switched on, registry not open", std::make_shared<FixedBackupService>(false, false), false,
       false},
      {"disabled with the registry flag set", std::make_shared<FixedBackupService>(false, true),
       false, false},
      {"enabled", std::make_shared<FixedBackupService>(true, false), true, false},
      {"enabled with the flag", std::make_shared<FixedBackupService>(true, true), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtensionBackupFlags flags = make_extension_backup_flags(c.service);
    EXPECT_TRUE(flags.resolved);
    EXPECT_EQ(flags.pending, nullptr);
    EXPECT_EQ(flags.backup_enabled, c.enabled);
    EXPECT_EQ(flags.registry_flag, c.flag);
  }
}

} // namespace
} // namespace kestrum
