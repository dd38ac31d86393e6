#pragma once

// The account-service routes of the administration, built in one place: the mail relay
// and its test, the generated-password and earlier-server compatibility settings, the
// UI language, a user's password, recovery address and mailed reissue, and the startup
// registration (over the XDG entry of the running executable, when its path is known).

#include <filesystem>
#include <memory>
#include <optional>

#include "admin/admin_router.hpp"
#include "admin/user_password.hpp"
#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class OpenNapSettingsControl;

struct AccountServiceInputs {
  Database db;
  std::filesystem::path data_root;
  BlockingPool* pool = nullptr;
  std::optional<OperationLog> operation_log;
  // The live settings: the recovery mail is written in the protocol language in force.
  std::shared_ptr<OpenNapSettingsControl> settings_control;
  // The registered-account queue's sending end: a user's password and recovery address
  // changes are told to the registered-account sync.
  AccountChangeSender account_changes;
};

[[nodiscard]] AdminRouter account_service_routes(const AccountServiceInputs& inputs);

} // namespace kestrum
