#pragma once

// How a change to the offline-message store (MsgServ) reaches the linked servers, so that
// a user's offline messages are the same on every server of the network.
//
// MsgServKind names the operations; each is a message of its own, from a client and on
// the link (msgserv_kind_of, msgserv_message_type): MsgServList lists every message,
// MsgServDeliverUnread delivers the unread ones, MsgServSend, MsgServDelete one,
// MsgServClear every message.
//
// The link side installs a MsgServRelayHandler in the runtime's `msgserv_relay` slot,
// which holds it weakly. `relay_msgserv_command` hands one change to it:
//   1. the command bytes are decoded strictly in the given encoding; bytes that do not
//      decode write "KESTRUM_MSGSERV_DEGRADED relay-decode" and nothing is relayed;
//   2. without an installed (and still living) handler nothing happens and nothing is
//      written;
//   3. the handler is awaited (the slot's lock is released before) with the kind, the
//      nick of the user who gave the command (the sender of a send, the owner of the
//      messages of a delete or clear) and the decoded text; a failure writes
//      "KESTRUM_MSGSERV_DEGRADED relay".
// A relay never undoes the local change and never answers the user. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/message_type.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class BlockingPool;
class MsgServStore;
struct SessionRuntime;
template <class Interface>
struct HookSlot;

enum class MsgServKind : std::uint8_t { List, DeliverUnread, Send, Delete, Clear };

// The operation a message of `message_type` asks for; none for a type that is no MsgServ
// operation's.
[[nodiscard]] std::optional<MsgServKind> msgserv_kind_of(std::uint16_t message_type) noexcept;

// The message that carries `kind`.
[[nodiscard]] protocol::MessageType msgserv_message_type(MsgServKind kind) noexcept;

class MsgServRelayHandler {
public:
  virtual ~MsgServRelayHandler() = default;
  // Passes one change on to the linked servers; false when it could not.
  [[nodiscard]] virtual boost::asio::awaitable<bool> relay(MsgServKind kind, std::string nick,
                                                           std::string text) = 0;
};

[[nodiscard]] boost::asio::awaitable<void>
relay_msgserv_command(const SessionRuntime& runtime, MsgServKind kind, std::string nick,
                      std::string command_bytes, bool utf8);

// The same over the handler slot itself (null: nowhere).
[[nodiscard]] boost::asio::awaitable<void>
relay_msgserv_change(std::shared_ptr<HookSlot<MsgServRelayHandler>> slot, MsgServKind kind,
                     std::string nick, std::string command_bytes, bool utf8);

// Where a private message that reached this server for a user who is nowhere (a guild
// peer's user wrote it) is left as an offline message: the MsgServ store (null: the
// server runs without its database), MsgServ's live switch, the linked servers' handler
// slot and the pool the store's blocking work runs on.
struct MsgServDrop {
  std::shared_ptr<MsgServStore> store;
  FlagCell<bool> enabled;
  std::shared_ptr<HookSlot<MsgServRelayHandler>> relay;
  BlockingPool* pool = nullptr;
};

// Leaves `text` from `sender` for `recipient`, as a MsgServ send does, and mirrors it to
// the linked servers (a 10502 change "<recipient's lower-case fold> <text>"):
//   - MsgServ switched off: nothing, no line;
//   - no store or no pool: "KESTRUM_MSGSERV_DEGRADED no-database";
//   - the store fails or refuses it: "KESTRUM_MSGSERV_DEGRADED write", nothing mirrored;
//   - the mirror as relay_msgserv_command (nothing without a living handler).
[[nodiscard]] boost::asio::awaitable<void>
drop_offline_message(MsgServDrop drop, std::string sender, std::string recipient, std::string text);

} // namespace kestrum
