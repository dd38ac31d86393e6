#pragma once

// The administration server's supervisor: runs one server task at a time on the
// listener, stops it on shutdown, and moves it when the requested address changes.
//
// It waits for the first of: the server task's end (the supervisor ends with its
// outcome), the stop watch turning true (the server stops; its connections get 2 s),
// or a new address on the address watch (AdminAddressWatch, published by
// follow_admin_exposure only when the address differs). A rebind:
//   1. stops the running server and waits for it, so its port is free again;
//   2. binds the requested address; on failure writes
//      "KESTRUM_ADMIN_REBIND_DEGRADED address=<requested> error=<text>" and binds the
//      previous address instead, except when the request is for loopback and the
//      previous address is not (loopback-only access never falls back to a wider one);
//      then the recovery address 127.0.0.1:0; when even that fails the supervisor ends
//      with a BindFailed error;
//   3. when the bound address is not the requested one, writes
//      "KESTRUM_ADMIN_REBIND_DEGRADED opened=<bound>";
//   4. records the bound address in the access state and starts a new server there.

#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_server.hpp"

namespace kestrum {

// Binds a listening socket (listen_admin_address on the supervisor's executor unless a
// test replaces it).
using AdminListenerBinder = std::function<
    std::expected<std::pair<boost::asio::ip::tcp::acceptor, boost::asio::ip::tcp::endpoint>,
                  std::error_code>(const boost::asio::ip::tcp::endpoint&)>;

struct AdminSupervisorInputs {
  boost::asio::ip::tcp::acceptor listener; // bound at start
  std::shared_ptr<const AdminRouter> router;
  std::shared_ptr<AdminStopWatch> stop;
  std::shared_ptr<AdminAddressWatch> address; // null: the server never moves
  std::shared_ptr<AdminAccessState> access;   // null: loopback exposure, nothing recorded
  std::shared_ptr<const AdminHttpsRuntime> https;
  AdminListenerBinder bind;                   // empty: listen_admin_address
};

[[nodiscard]] boost::asio::awaitable<AdminServerResult>
run_admin_supervisor(AdminSupervisorInputs inputs);

} // namespace kestrum
