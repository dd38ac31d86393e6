#pragma once

// RuntimeLinkCommandRelay: the LinkCommandRelay (runtime/link_command_relay.hpp) over the
// link runtime, which the service start installs in SessionRuntime::link_command_relay.
//
//   attached_consoles    every publication that names a console user: that user (as it
//                        logs in here and as it is named there) and the server's host
//   relay_user_command   the command as a privileged message with the actor in front
//                        (written from the actor's encoding as UTF-8); a remote actor's
//                        own server floods it already, so nothing is sent for it
//   relay_channel_text   the line as a privileged message with the sender in front
//   relay_privileged_target  613/625 "<actor> <target> <value>"
//   relay_password_change    701 "<user> <password>"; the password is wiped after
//   relay_flooder        the operators' notice of a muzzled flooder as a server notice
//                        (8015) of the FLOOD category, so the linked servers' operators
//                        who take flood notices read it
//   relay_block_list     the filename block list whole: 8031 (clear), an 8032 per rule,
//                        while this server shares block lists
//   relay_channel_definition  the channel as it is here now, an 8008 (its Kestrum form
//                        with the anonymity and the lists)
//
// RuntimeMsgServRelay: the MsgServRelayHandler (delivery/msgserv/msgserv_relay.hpp) the start
// installs in SessionRuntime::msgserv_relay: a change of the offline messages as the
// privileged message of its kind (10502 send, 10503 delete, 10504 clear) with the user in
// front, "<nick> <text>", so every linked server applies the same change.
//
// The relays are handed to the lifecycle relay like every link broadcast (they run after
// the local change, in the order the links hear of logins). Holds the runtime weakly:
// once it is gone, consoles are none and relays answer as failed with
// RuntimeUnavailable. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/msgserv/msgserv_relay.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "runtime/link_command_relay.hpp"

namespace kestrum {

class RuntimeLinkCommandRelay final : public LinkCommandRelay {
public:
  explicit RuntimeLinkCommandRelay(std::weak_ptr<ServerLinkRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::vector<LinkedConsole>> attached_consoles() override;
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t message_type, std::string actor,
                                                  std::string payload, bool utf8,
                                                  bool remote_actor) override;
  boost::asio::awaitable<std::optional<std::string>>
  relay_channel_text(std::uint16_t message_type, std::string sender, std::string payload) override;
  boost::asio::awaitable<std::optional<std::string>>
  relay_privileged_target(std::uint16_t message_type, std::string actor, std::string target,
                          std::uint32_t value) override;
  boost::asio::awaitable<std::optional<std::string>>
  relay_password_change(std::string user, std::string password) override;
  boost::asio::awaitable<std::optional<std::string>> relay_flooder(std::string text,
                                                                   std::string user) override;
  boost::asio::awaitable<std::optional<std::string>>
  relay_block_list(std::vector<std::string> rules) override;
  boost::asio::awaitable<std::optional<std::string>>
  relay_channel_definition(std::string channel) override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

// Puts `relay` in the session runtime's link command relay slot (held weakly).
void install_link_command_relay(SessionRuntime& runtime,
                                const std::shared_ptr<RuntimeLinkCommandRelay>& relay);

class RuntimeMsgServRelay final : public MsgServRelayHandler {
public:
  explicit RuntimeMsgServRelay(std::weak_ptr<ServerLinkRuntime> runtime) : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<bool> relay(MsgServKind kind, std::string nick, std::string text) override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

void install_msgserv_relay(SessionRuntime& runtime, const std::shared_ptr<RuntimeMsgServRelay>& relay);

} // namespace kestrum
