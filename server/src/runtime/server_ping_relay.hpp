#pragma once

// ServerPingRelay: how the session runtime hands a server ping (message 750) or a
// configuration-variable command (8126, 8127) to the linked servers. The link layer
// implements it and installs it in the runtime record's `ping_relay`; while none is
// installed, a ping of another server answers "no such server", a relayed variable
// command "offline", and a broadcast goes nowhere.
//
// Thread-safe; the link layer logs its own failures.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class ServerPingRelay {
public:
  virtual ~ServerPingRelay() = default;
  // Forwards the ping text of `requester` to the linked server called `server`; true
  // when a linked server of that name took it.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  relay_ping(std::string server, std::string requester, std::string ping_text) = 0;
  // Hands `text` (the relayed command, already in the requester's code page, `utf8`) to
  // the linked server called `server`; true when it took it.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  relay_config_command(std::string server, std::string requester, std::string text, bool utf8) = 0;
  // Hands `text` to every linked server.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  broadcast_config_command(std::string requester, std::string text, bool utf8) = 0;
};

} // namespace kestrum
