#pragma once

// How a change to the offline-message store (MsgServ) reaches the linked servers, so that
// a user's offline messages are the same on every server of the network.
//
// MsgServKind numbers the operations; the same number names the change on the link:
// 10500 list every message, 10501 deliver the unread ones, 10502 send, 10503 delete one,
// 10504 clear every message.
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
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

struct SessionRuntime;

enum class MsgServKind : std::uint16_t {
  List = 10500,
  DeliverUnread = 10501,
  Send = 10502,
  Delete = 10503,
  Clear = 10504,
};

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

} // namespace kestrum
