/*
 * Carries out the backend's work on stored accounts: what to ban for a registered user, the cloak
 * and muzzle toggles, and account creation. Each toggle starts from an account id, resolves it to
 * a name, and then decides whether the live session or the stored record tells the current state.
 * The cloak is changed here and stored directly, while muzzles and registrations go through the
 * console helpers. The coroutines move their storage reads onto pool_; the plain methods read the
 * database on the calling thread.
 */
#include "admin/management/open_nap_management_backend.hpp"

#include <utility>

#include "admin/management/console_commands.hpp"
#include "admin/management/generated_password.hpp"
#include "commands/cloak_change.hpp"
#include "core/user_level.hpp"
#include "login/account_commands/account_registration_command.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sealing/generated_password_settings.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

// The password an account is created with: the given one, or the derived one when the
// given one is empty and generation is on (`generated` then true).
struct ChosenPassword {
  // Empty when no password was given and generation is off; generated is then false as well.
  SecretBytes text;
  bool generated = false;
};

SecretBytes secret_of(std::string text) { return SecretBytes::take(text); }

std::expected<ChosenPassword, ManagementOutcome>
choose_password(const Database& database, const std::string& username,
                const admin_api::SecretText& given) {
  // A given password wins before the settings are read, so creating an account with one does not
  // depend on them.
  if (!given.empty()) {
    return ChosenPassword{secret_of(given.reveal()), false};
  }
  const auto enabled = read_generated_password_enabled(database);
  if (!enabled) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // Generation being off is no error here: the empty password goes on to the register command,
  // which decides the outcome.
  if (!*enabled) {
    return ChosenPassword{};
  }
  const auto secret = load_or_create_generated_password_secret(database);
  if (!secret) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  std::optional<std::string> derived = derive_generated_password(secret->view(), username);
  if (!derived) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  return ChosenPassword{secret_of(std::move(*derived)), true};
}

bool is_local_alias(const SessionRuntime& runtime, std::string_view name) {
  if (!runtime.registry) {
    return false;
  }
  // Both sides are compared as nick_key values, so spellings that share a key count as the same
  // user.
  const std::string key = nick_key(name);
  for (const UserAliasRecord& alias : runtime.registry->server_aliases()) {
    if (nick_key(alias.nick) == key) {
      return true;
    }
  }
  return false;
}

} // namespace

std::expected<RegisteredBanSubject, ManagementOutcome>
OpenNapManagementBackend::registered_user_ban_subject(const Uuid& id) const {
  auto name = registered_username(id);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto addresses = load_last_addresses(service_.database(), nick_key(*name));
  if (!addresses) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // The IPv6 address is preferred when both are stored. With neither, the subject still comes
  // back, with its name and no address.
  std::optional<std::string> address =
      addresses->ipv6 ? std::move(addresses->ipv6) : std::move(addresses->ipv4);
  return RegisteredBanSubject{std::move(*name), std::move(address)};
}

std::expected<bool, ManagementOutcome>
OpenNapManagementBackend::toggle_registered_cloak(const Uuid& id) {
  const auto name = registered_username(id);
  if (!name) {
    return std::unexpected(name.error());
  }
  const auto account = load_registered_user(service_.database(), nick_key(*name));
  if (!account) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  if (!*account) {
    return std::unexpected(ManagementOutcome::NotFound);
  }
  // Checked against the stored level before anything is changed, so an account below moderator is
  // Rejected whether or not it is online.
  if (!is_moderator_or_above((*account)->level)) {
    return std::unexpected(ManagementOutcome::Rejected);
  }
  // Whether the user is online here is the registry's to tell.
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  if (!runtime) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // The opposite of the stored bit, which stands only for a user who is not online here. Example:
  // the stored bit is clear, giving true, but the live session is already cloaked;
  // apply_cloak_change then returns 0 and false is what gets stored.
  bool cloaked = ((*account)->state_bits & kCloakedStateBit) == 0;
  if (is_local_alias(*runtime, *name)) {
    // The result is the state after the change, 0 for off and 1 for on, or a refusal. A refusal
    // returns before the database is written, leaving the stored flag as it was.
    switch (apply_cloak_change(*runtime, *name)) {
    case 0:
      cloaked = false;
      break;
    case 1:
      cloaked = true;
      break;
    case 2:
      return std::unexpected(ManagementOutcome::NotFound);
    case 3:
      return std::unexpected(ManagementOutcome::Rejected);
    default:
      return std::unexpected(ManagementOutcome::Unavailable);
    }
  }
  if (!set_cloak_flag(service_.database(), account_id_of(id), cloaked)) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  // Must follow the store, because linked servers are told of the account as it is stored at that
  // moment.
  publish_account(*name);
  return cloaked;
}

boost::asio::awaitable<OnlineOperationOutcome>
OpenNapManagementBackend::toggle_registered_muzzle(Uuid id) {
  auto lookup = [this, id] { return registered_username(id); };
  const auto name = co_await pool_.run(std::move(lookup));
  if (!name) {
    co_return OnlineOperationOutcome{name.error(), std::nullopt};
  }
  // The lookup decides between two paths: a found target carries the name to use for the live
  // session, and an error tells why there is none.
  const auto target = resolve_online_target(service_, *name);
  if (target) {
    // Online: the toggle inverts the live state.
    co_return co_await muzzle_as_console(protocol::MessageType::MuzzleToggle, *target);
  }
  // Only NotFound means offline. Other errors leave the live state unknown, so falling back to the
  // stored flag could set the wrong direction.
  if (target.error() != ManagementOutcome::NotFound) {
    co_return OnlineOperationOutcome{target.error(), std::nullopt};
  }
  // Offline: the stored flag is set to the opposite of what it is now.
  auto load = [this, key = nick_key(*name)] { return load_registered_user(service_.database(), key); };
  const auto account = co_await pool_.run(std::move(load));
  if (!account) {
    co_return OnlineOperationOutcome{ManagementOutcome::Unavailable, std::nullopt};
  }
  if (!*account) {
    co_return OnlineOperationOutcome{ManagementOutcome::NotFound, std::nullopt};
  }
  // With no live state to invert, the direction is spelled out: a set bit sends Unmuzzle, a clear
  // one sends Muzzle.
  const bool muzzled = ((*account)->state_bits & kMuzzledStateBit) != 0;
  co_return co_await muzzle_as_console(
      muzzled ? protocol::MessageType::Unmuzzle : protocol::MessageType::Muzzle, *name);
}

boost::asio::awaitable<CreatedAccount>
OpenNapManagementBackend::create_registered_user(std::string username,
                                                 admin_api::SecretText password,
                                                 std::uint8_t level) {
  // username is copied into the job since the registration below needs it again; the password is
  // moved, as nothing later reads it from the parameter.
  auto choose = [this, username, given = std::move(password)] {
    return choose_password(service_.database(), username, given);
  };
  auto chosen = co_await pool_.run(std::move(choose));
  if (!chosen) {
    co_return CreatedAccount{chosen.error(), std::nullopt};
  }
  // The password travels only as its argument word: no command line holding it is made,
  // and the registration is not relayed to linked servers, which would carry it; they
  // learn of the account from its record instead, as links carry accounts.
  RegisterArguments arguments{username, username, std::string(chosen->text.view()),
                              std::string("nomail"), std::to_string(level)};
  const ManagementOutcome outcome = co_await register_as_console(std::move(arguments), false);
  // The password is handed back only when it was generated and the account was really created. A
  // caller who gave one gets just the outcome, and a generated one is dropped on failure.
  if (outcome != ManagementOutcome::Done || !chosen->generated) {
    co_return CreatedAccount{outcome, std::nullopt};
  }
  co_return CreatedAccount{outcome, std::move(chosen->text)};
}

void OpenNapManagementBackend::publish_account(const std::string& name) const {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  // Does nothing without a runtime or a hook, and callers are not told. The local shared_ptr keeps
  // the hook alive during the call.
  if (const std::shared_ptr<LinkHook> hook = runtime ? user_update_hook(*runtime) : nullptr) {
    hook->publish_account(name);
  }
}

} // namespace kestrum
