#pragma once

// A runtime's MsgServ over the real SQLite store of a fresh account database: the login
// authority on a one-thread pool (the operations run their store work there), the store,
// and a link relay that records what it is handed.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "delivery/msgserv/sqlite_msgserv_store.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"

namespace kestrum::testing {

// Records each relayed change as "<kind> <nick> <text>".
class RecordingMsgServRelay final : public MsgServRelayHandler {
public:
  std::vector<std::string> relayed;
  bool succeeds = true;
  boost::asio::awaitable<bool> relay(MsgServKind kind, std::string nick,
                                     std::string text) override {
    relayed.push_back(std::to_string(wire(msgserv_message_type(kind))) + " " + nick + " " + text);
    co_return succeeds;
  }
};

// Installs the authority, the store and the relay in `runtime`, which must outlive this.
struct SqliteMsgServSetup {
  AccountDatabase db;
  BlockingPool pool{1};
  std::shared_ptr<RecordingMsgServRelay> relay = std::make_shared<RecordingMsgServRelay>();

  explicit SqliteMsgServSetup(SessionRuntime& runtime) {
    testing::install_login_authority(runtime, pool, db.database());
    runtime.msgserv_store = std::make_shared<SqliteMsgServStore>(db.database());
    runtime.msgserv_relay->hook = relay;
  }
};

} // namespace kestrum::testing
