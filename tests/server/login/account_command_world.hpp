#pragma once

// The world the account commands (register, change password) run in: a fresh account
// database with a login authority over it, a session runtime whose text events are kept,
// logins whose outboxes are kept by name, and a run that keeps the diagnostic lines a
// command writes.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

class AccountCommandWorld {
public:
  AccountCommandWorld() {
    install_login_authority(runtime, pool, db.database());
    runtime.text_events = [this](std::string text) { posted.push_back(std::move(text)); };
  }

  SessionHandle login(const TestLogin& who) {
    return harness.login_with_outbox(who, io.get_executor(), outboxes[who.name]);
  }

  // Runs the coroutine `make` gives to its end; each diagnostic line it writes is kept in
  // `lines` without its line feed.
  template <class MakeCoro>
  void run_keeping_lines(MakeCoro&& make) {
    const ScopedDiagnosticSink capture(
        [this](std::string_view line) { lines.emplace_back(line.substr(0, line.size() - 1)); });
    run_coro(io, make);
  }

  boost::asio::io_context io;
  AccountDatabase db;
  BlockingPool pool{2};
  RegistryHarness harness;
  SessionRuntime runtime;
  std::map<std::string, std::optional<BudgetedReceiver>> outboxes;
  std::vector<std::string> posted;
  std::vector<std::string> lines;
};

} // namespace kestrum::testing
