#include "admin/management/open_nap_management_backend.hpp"

#include <cstring>
#include <utility>

#include "admin/management/console_commands.hpp"
#include "core/diagnostic_line.hpp"
#include "operator_commands/account_removal_commands.hpp"
#include "operator_commands/kill_command.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/account_mutations.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/friend_list_events.hpp"

namespace kestrum {
namespace {

AccountId account_id_of(const Uuid& id) {
  AccountId account{};
  std::memcpy(account.data(), id.bytes.data(), account.size());
  return account;
}

} // namespace

ManagementOutcome OpenNapManagementBackend::set_friend_membership(const Uuid& id,
                                                                  bool friend_account,
                                                                  const std::string& actor) {
  const auto name = registered_username(id);
  if (!name) {
    return name.error();
  }
  const auto changed = set_friend_account(service_.database(), account_id_of(id), friend_account);
  if (!changed) {
    return changed.error().kind == AccountStoreError::Kind::AccountNotFound
               ? ManagementOutcome::NotFound
               : ManagementOutcome::Unavailable;
  }
  if (*changed) {
    const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
    if (!runtime || !notify_friend_change(*runtime, actor, *name, friend_account)) {
      DiagnosticLine("KESTRUM_FRIEND_NOTICE_DEGRADED").emit();
    }
  }
  return ManagementOutcome::Done;
}

std::expected<std::string, ManagementOutcome>
OpenNapManagementBackend::registered_username(const Uuid& id) const {
  auto name = load_registered_username(service_.database(), account_id_of(id));
  if (!name) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  if (!*name) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  return std::move(**name);
}

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::set_registered_level(Uuid id, std::uint8_t level) {
  auto lookup = [this, id] { return registered_username(id); };
  const auto name = co_await pool_.run(std::move(lookup));
  if (!name) {
    co_return name.error();
  }
  std::string words = *name + " " + std::to_string(level);
  co_return co_await run_user_command_as_console(
      service_, &set_user_level_as_server, protocol::MessageType::SetUserLevel, std::move(words));
}

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::delete_registered_user(Uuid id) {
  auto lookup = [this, id] { return registered_username(id); };
  const auto name = co_await pool_.run(std::move(lookup));
  if (!name) {
    co_return name.error();
  }
  std::string words = *name;
  co_return co_await run_user_command_as_console(
      service_, &unregister_user_with_status, protocol::MessageType::Unregister, std::move(words));
}

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::online_user_operation(OnlineUserAction action, std::string name) {
  if (action != OnlineUserAction::Disconnect) {
    // The other actions come with the online user actions of the management routes.
    co_return ManagementOutcome::Unavailable;
  }
  const auto target = resolve_online_target(service_, name);
  if (!target) {
    co_return target.error();
  }
  std::string words = *target;
  co_return co_await run_user_command_as_console(service_, &kill_user_with_status,
                                                 protocol::MessageType::KillUser, std::move(words));
}

} // namespace kestrum
