/*
 * Carries out management changes on registered accounts and online users, either as operator
 * commands issued under the console's identity or by direct calls to the database and the session
 * runtime. Methods that take a Uuid first turn it into the stored username, because the commands
 * work on names in text; online operations resolve the given name to a target instead. Failures
 * from every layer are folded into ManagementOutcome values, and the muzzle and cloak toggles add
 * the new on/off state. registered_username and set_friend_membership use the database in the
 * calling thread, so the coroutines here hand that lookup to pool_.
 */
#include "admin/management/open_nap_management_backend.hpp"

#include <cstring>
#include <utility>

#include "admin/management/console_commands.hpp"
#include "admin/management/online_user_listing.hpp"
#include "commands/cloak_change.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "login/account_commands/account_registration_command.hpp"
#include "operator_commands/account_removal_commands.hpp"
#include "operator_commands/kill_command.hpp"
#include "operator_commands/muzzle_command.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/friend_list_events.hpp"

namespace kestrum {

// The copy length comes from AccountId, so id.bytes must hold at least that many bytes. The bytes
// keep their order.
AccountId account_id_of(const Uuid& id) {
  AccountId account{};
  std::memcpy(account.data(), id.bytes.data(), account.size());
  return account;
}

// Reads the name before the change because the notice needs it, so an unknown id ends the call
// before anything is written. The database work runs in the calling thread, which is why
// serve_friend calls this through run_blocking_step.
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
  // A false value means the store reports no change, as when the same membership is set twice.
  // That still counts as Done, but no notice goes out.
  if (*changed) {
    const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
    // The membership is already stored here, so a missing runtime or a failed notice is logged as
    // a diagnostic and the caller still gets Done.
    if (!runtime || !notify_friend_change(*runtime, actor, *name, friend_account)) {
      DiagnosticLine("KESTRUM_FRIEND_NOTICE_DEGRADED").emit();
    }
  }
  return ManagementOutcome::Done;
}

// The store's answer has two layers: an outer error means the lookup itself failed and gives
// Unavailable, while an empty inner value means the id has no account and gives NotFound. Callers
// pass these errors on unchanged.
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
  // The id is captured by value, but this is a plain pointer, so the backend must outlive the
  // lookup running on the pool.
  auto lookup = [this, id] { return registered_username(id); };
  const auto name = co_await pool_.run(std::move(lookup));
  if (!name) {
    co_return name.error();
  }
  // The command takes its arguments as one line of words: "alice" at level 3 becomes "alice 3".
  // std::to_string widens the std::uint8_t to an int, so the level is written as digits and not as
  // a character.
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

// Works in two stages. The first switch picks a command for the actions that report just an
// outcome; the actions it leaves with a null command go on to the second switch, where the toggles
// can also return a state.
boost::asio::awaitable<OnlineOperationOutcome>
OpenNapManagementBackend::online_user_operation(OnlineUserAction action, std::string name,
                                                std::uint8_t level, std::string reason) {
  const auto target = resolve_online_target(service_, name);
  if (!target) {
    co_return OnlineOperationOutcome{target.error(), std::nullopt};
  }
  // From here on the resolved target is used, not the name the caller gave.
  std::string words = *target;
  // The commands that only tell an outcome, each by its message type.
  StatusCommand command = nullptr;
  // KillUser is the starting value, so the Disconnect case leaves it alone; any other case that
  // sets a command must set its own type too.
  protocol::MessageType type = protocol::MessageType::KillUser;
  switch (action) {
  case OnlineUserAction::Disconnect:
    command = &kill_user_with_status;
    // Without a reason the words stay the bare name, with no trailing space: "alice" and "spam"
    // give "alice spam", "alice" and an empty reason give "alice".
    if (!reason.empty()) {
      words += " " + reason;
    }
    break;
  case OnlineUserAction::SetLevel:
    command = &set_user_level_as_server;
    type = protocol::MessageType::SetUserLevel;
    words += " " + std::to_string(level);
    break;
  case OnlineUserAction::Nuke:
    command = &nuke_user_with_status;
    type = protocol::MessageType::NukeUser;
    break;
  default:
    break;
  }
  if (command != nullptr) {
    const ManagementOutcome outcome =
        co_await run_user_command_as_console(service_, command, type, std::move(words));
    co_return OnlineOperationOutcome{outcome, std::nullopt};
  }
  switch (action) {
  case OnlineUserAction::ToggleMuzzle:
    // The toggle inverts the live state of the online user.
    co_return co_await muzzle_as_console(protocol::MessageType::MuzzleToggle, std::move(words));
  case OnlineUserAction::ToggleCloak: {
    const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
    if (!runtime) {
      co_return OnlineOperationOutcome{ManagementOutcome::Unavailable, std::nullopt};
    }
    // Codes 0 and 1 both count as Done and differ in the state reported, off or on. Codes 2 and 3
    // are refusals without a state, and any other code is treated as Unavailable.
    switch (apply_cloak_change(*runtime, words)) {
    case 0:
      co_return OnlineOperationOutcome{ManagementOutcome::Done, false};
    case 1:
      co_return OnlineOperationOutcome{ManagementOutcome::Done, true};
    case 2:
      co_return OnlineOperationOutcome{ManagementOutcome::NotFound, std::nullopt};
    case 3:
      co_return OnlineOperationOutcome{ManagementOutcome::Rejected, std::nullopt};
    default:
      co_return OnlineOperationOutcome{ManagementOutcome::Unavailable, std::nullopt};
    }
  }
  case OnlineUserAction::Register: {
    RegisterArguments arguments{words, words, std::nullopt, std::nullopt, std::nullopt};
    // The true argument ends up as relay_to_links in the request that register_as_console builds.
    const ManagementOutcome outcome = co_await register_as_console(std::move(arguments), true);
    co_return OnlineOperationOutcome{outcome, std::nullopt};
  }
  default:
    break;
  }
  // The bans are made by the route (add_ban, then a disconnect).
  co_return OnlineOperationOutcome{ManagementOutcome::Unavailable, std::nullopt};
}

// Runs a muzzle command as the console and reports the resulting state. It does not go through
// run_user_command_as_console, since that returns an outcome alone and would lose the state.
boost::asio::awaitable<OnlineOperationOutcome>
OpenNapManagementBackend::muzzle_as_console(protocol::MessageType type, std::string name) {
  auto context = acquire_console_command_context(service_);
  if (!context) {
    co_return OnlineOperationOutcome{context.error(), std::nullopt};
  }
  UserCommandCall call = context->call(type, name);
  CommandResult result = co_await muzzle_user_with_status(*context->runtime, std::move(call));
  // Replies are delivered before the status is looked at, so a refused command still has its
  // frames passed on.
  deliver_console_replies(*context, std::move(result.frames), "user");
  // A command that claims Done without naming the new state is turned into Unavailable, so the
  // caller is not told of a success whose result is unknown.
  if (result.status == CommandStatus::Done && !result.state) {
    co_return OnlineOperationOutcome{ManagementOutcome::Unavailable, std::nullopt};
  }
  co_return OnlineOperationOutcome{outcome_of_command(result.status), result.state};
}

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::register_as_console(RegisterArguments arguments, bool relay) {
  auto context = acquire_console_command_context(service_);
  if (!context) {
    co_return context.error();
  }
  // The requester's handle, level and name all come from the console session, so the registration
  // is made with the console's rank rather than that of the administrator who asked.
  RegisterRequest request;
  request.requester = context->console.handle;
  request.requester_level = context->console.identity.level;
  request.actor = context->console.identity.name;
  request.utf8 = true;
  request.relay_to_links = relay;
  request.arguments = std::move(arguments);
  RegisterResult result =
      co_await register_user_account(*context->runtime, nullptr, std::move(request));
  deliver_console_replies(*context, std::move(result.frames), "user");
  switch (result.status) {
  case kRegisterDone:
    co_return ManagementOutcome::Done;
  case kRegisterRefused:
    co_return ManagementOutcome::Rejected;
  default:
    co_return ManagementOutcome::Unavailable;
  }
}

// Distinguishes three results: an address, an empty optional for a user who is found but has no
// known address, and an error. Sessions of this server are searched first, then the remote entries
// of the user directory.
std::expected<std::optional<std::string>, ManagementOutcome>
OpenNapManagementBackend::online_user_address(const std::string& name) const {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  if (!runtime || !runtime->registry) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // Both sides of the comparison go through nick_key, so names are matched in the same normalized
  // form.
  const std::string key = nick_key(name);
  for (const UserAliasRecord& alias : runtime->registry->server_aliases()) {
    if (nick_key(alias.nick) != key) {
      continue;
    }
    for (const SessionSnapshot& terminal : runtime->registry->snapshots_by_username(key)) {
      if (auto address = session_address_text(terminal.identity.ipv4_address, terminal.address)) {
        return address;
      }
    }
    // A matching alias settles the search even when none of its sessions has an address; the
    // directory is not asked.
    return std::optional<std::string>();
  }
  if (!runtime->user_directory) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  const std::optional<NetworkUserView> found = runtime->user_directory->lookup_network_user(name);
  // A suppressed user is reported as NotFound, the same as one the directory does not know.
  if (!found || found->suppressed) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  // Uses the name as the directory holds it, and takes the first remote entry that yields an
  // address.
  for (const NetworkUserView& entry : runtime->user_directory->remote_user_entries(found->name)) {
    if (auto address = endpoint_address_text(entry.ipv4_address)) {
      return address;
    }
  }
  return std::optional<std::string>();
}

} // namespace kestrum
