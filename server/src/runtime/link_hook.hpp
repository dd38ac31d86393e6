#pragma once

// LinkHook: the port through which the session runtime reaches the server-link runtime.
// The link runtime implements it; the session runtime holds it weakly in its user-update
// hook slot (session_runtime.hpp), filled at service start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/link_slot.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// A requester on a linked server: the link and the requester's home-server slot on it.
using RemoteRequester = LinkSlot;

// The link runtime's interface to the session runtime, held weakly in the session
// runtime's user-update hook slot (session_hooks.hpp): the session runtime never keeps
// the link runtime alive, and calls these only after releasing the slot's lock.
// Thread-safe; the link runtime logs its own failures.
class LinkHook {
public:
  virtual ~LinkHook() = default;
  // Marks the user as changed and queues an update of it for the linked servers.
  virtual void queue_user_update(std::string_view user_name) = 0;
  // Starts a synchronisation of the user with the linked servers and returns at once.
  virtual void sync_user(std::string_view user_name) = 0;
  // Relays an operator notice to the linked servers as a remote wallop of `category`
  // (6 ghost kill, 7 level, 11 cloak, 22 leech); true when it was relayed.
  [[nodiscard]] virtual boost::asio::awaitable<bool> remote_wallop(std::uint8_t category,
                                                                   std::string text) = 0;
  // Tells the linked servers that `user_name` went offline here (an evicted ghost); true
  // when it was sent. This base sends nothing and answers true.
  [[nodiscard]] virtual boost::asio::awaitable<bool> user_offline(std::string /*user_name*/) {
    co_return true;
  }
  // Relays an operator's command (`message_type`, typed by `actor`, with its command
  // text) to every linked server; a requester behind a link (`origin`) is named so that
  // its own server does not run the command twice. True when it was relayed. This base
  // relays nothing and answers true.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  relay_privileged_command(std::uint16_t /*message_type*/, std::string /*actor*/,
                           std::string /*command*/, std::optional<RemoteRequester> /*origin*/) {
    co_return true;
  }
  // Tells the linked servers and the guild that `nick` joined (`joined`) or left
  // `channel`; a join with `public_state` or `voice` also carries those. Re-checks the
  // membership in `channels` first; the guild reads the member's figures in `sessions`.
  // Logs its own failure. This base tells nobody.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  relay_channel_membership(bool /*joined*/, std::string /*nick*/, std::string /*channel*/,
                           bool /*public_state*/, bool /*voice*/,
                           std::shared_ptr<ChannelRegistry> /*channels*/,
                           std::shared_ptr<SessionRegistry> /*sessions*/,
                           std::shared_ptr<GuildService> /*guild*/) {
    co_return;
  }
  // Relays a privileged message (a link message of `message_type` with `payload`) to
  // every linked server; logs its own failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  broadcast_privileged_to_links(std::uint16_t /*message_type*/, std::string /*payload*/) {
    co_return;
  }
  // broadcast_privileged_to_links as a task of its own, for a caller that does not wait
  // (the administration's cloak toggle); returns at once. This base relays nothing.
  virtual void start_privileged_broadcast(std::uint16_t /*message_type*/, std::string /*payload*/) {}
  // Tells the linked servers of the registered account `user_name` as it is stored now:
  // its record, which they merge as they merge the accounts of an initial sync, for an
  // account made or changed here without a command relayed to them. Returns at once.
  // This base tells nobody.
  virtual void publish_account(std::string_view /*user_name*/) {}
};

// The installed hook, upgraded under the slot's lock for one use; null when none is
// installed or the link runtime has ended. Call the hook after this returns (the slot's
// lock is no longer held).
[[nodiscard]] std::shared_ptr<LinkHook> user_update_hook(const SessionRuntime& runtime);

// After something that came over a link changed the registered account `user_name` here
// and goes no further by itself: a linked server's command (a level, a muzzle, a
// password), which every server takes and each moves its own copy's version for, or a
// newer copy answered to this server alone. The account as it now stands, with its
// version, goes to the linked servers too (publish_account); the copies then meet and all
// keep the one changed last, also when the commands of two servers crossed on the way.
void publish_relayed_account_change(const SessionRuntime& runtime, std::string_view user_name);

} // namespace kestrum
