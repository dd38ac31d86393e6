#pragma once

// What the linked servers are told when the console user's identity changes here, and
// what the administration asks of them first.
//
//   ConsoleIdentityLinks        the port the console settings page uses: the console
//                               names the linked network publishes, and the three
//                               publications of a rename or a speed change
//   RuntimeConsoleIdentityLinks that port over the link runtime: every publication is
//                               handed to the lifecycle relay (so it leaves after the
//                               logins and logouts already queued) and awaited, or run
//                               in the caller's task while there is no relay
//   build_console_state_record  the console user's state as an 8017 carries it: the
//                               name, six figures 0, the speed and one more 0
//
// The console's own credential never travels in these: an 8017 carries none, and the
// user record of a rename (8013) takes the registry's installation credential.
//
// Thread-safe. The runtime is held weakly: once it is gone, names are none and every
// publication answers false.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/publish/user_publications.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

class ConsoleIdentityLinks {
public:
  virtual ~ConsoleIdentityLinks() = default;
  // The console name of every server publication the link runtime holds (those of the
  // peers and those learned through them), Unicode lower-cased; publications without
  // one are left out.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::string>> console_names() = 0;
  // 8014 naming `name` (the old console name leaves the network).
  [[nodiscard]] virtual boost::asio::awaitable<bool> publish_remote_kick(std::string name) = 0;
  // The full user record (8013) of the local user `name` (the console under its new name).
  [[nodiscard]] virtual boost::asio::awaitable<bool> publish_user_update(std::string name) = 0;
  // The state `record` as an 8017.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  publish_user_state_update(LifecycleSnapshot record) = 0;
};

class RuntimeConsoleIdentityLinks final : public ConsoleIdentityLinks {
public:
  explicit RuntimeConsoleIdentityLinks(std::weak_ptr<ServerLinkRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::vector<std::string>> console_names() override;
  boost::asio::awaitable<bool> publish_remote_kick(std::string name) override;
  boost::asio::awaitable<bool> publish_user_update(std::string name) override;
  boost::asio::awaitable<bool> publish_user_state_update(LifecycleSnapshot record) override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

// The console user's state: level Console, client "Console", an IPv4 address of 0, every
// figure and count 0, no login time, data port or account, neither cloaked nor muzzled,
// and `speed`. The login text stays empty (see above).
[[nodiscard]] LifecycleSnapshot build_console_state_record(std::string name, std::uint8_t speed);

} // namespace kestrum
