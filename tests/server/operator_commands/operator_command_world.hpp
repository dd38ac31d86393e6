#pragma once

// The world the operator command tests run in: a registry whose test users have real
// outboxes, an account store with its login authority, a runtime whose user commands are
// the service's, and a link relay that records what it is given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/login_auth.hpp"
#include "commands/account_command_forwards.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "operator_commands/operator_command_operations.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_command_relay.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum::testing {

// Lists `consoles`, records each relayed command as "<type> <actor> <payload>" (with
// " (from a link)" after a linked actor's), and runs `while_listing` while the console
// list is fetched and `while_relaying` as a command is relayed (awaits of the command).
class RecordingCommandRelay final : public LinkCommandRelay {
public:
  std::vector<LinkedConsole> consoles;
  std::vector<std::string> relayed;
  std::function<void()> while_listing;
  std::function<void()> while_relaying;

  boost::asio::awaitable<std::vector<LinkedConsole>> attached_consoles() override {
    if (while_listing) {
      while_listing();
    }
    co_return consoles;
  }
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t message_type, std::string actor,
                                                  std::string payload, bool /*utf8*/,
                                                  bool remote_actor) override {
    if (while_relaying) {
      while_relaying();
    }
    relayed.push_back(std::to_string(message_type) + " " + actor + " " + payload +
                      (remote_actor ? " (from a link)" : ""));
    co_return true;
  }
};

class OperatorCommandWorld : public RegistryHarness {
public:
  boost::asio::io_context io;
  OutboxLogins outboxes{*this};
  AccountDatabase db;
  BlockingPool pool{1};
  SessionRuntime runtime;
  std::shared_ptr<RecordingCommandRelay> relay = std::make_shared<RecordingCommandRelay>();
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());

  OperatorCommandWorld() {
    testing::install_login_authority(runtime, pool, db.database());
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
    directory->set_session_registry(registry);
    runtime.user_directory = directory;
    runtime.server_display_name = "hub";
    runtime.user_commands = std::make_shared<OperatorCommandOperations>();
  }

  void install_relay() { runtime.link_command_relay->hook = relay; }

  // Whether the account store takes `password` for `nick`, and whether it holds `nick`.
  bool password_is(const std::string& nick, const std::string& password) {
    const auto checked = run_coro(
        io, [&] { return runtime.login_authority->check_password(nullptr, nick, password); });
    return checked && *checked;
  }
  bool registered(const std::string& nick) {
    const auto found = run_coro(io, [&] { return runtime.login_authority->lookup_account(nick); });
    return found && found->has_value();
  }

  // A user behind link 1 on slot 10, as that link published it.
  void add_linked_user(std::string nick, UserLevel level) {
    NetworkUserView user;
    user.name = std::move(nick);
    user.level = level;
    user.link_id = 1;
    user.link_slot = 10;
    (void)directory->upsert_remote_user(std::move(user), nullptr);
  }

  // One forwarded command of `who`, as the chain hands it over.
  EventReplyRun run(SessionEventKind kind, const SessionHandle& who, std::uint16_t type,
                    std::string payload, std::optional<std::string> note = std::nullopt) {
    return run_frame_event(io, runtime, run_bound_operation, kind,
                           {who, type, std::move(payload), true, std::move(note)});
  }
  // Every frame queued to the session since the last call, flattened.
  std::vector<DecodedFrame> received(const SessionHandle& handle) {
    return outboxes.frames(handle);
  }
};

} // namespace kestrum::testing
