#pragma once

// The MsgServ operations that change a user's offline messages: send (store a message
// for someone), delete one, clear all; the store-and-confirm step shared by a send and
// by a private message to a user who is not online; and the relay of each change to the
// linked servers (relay_msgserv_command, msgserv_relay.hpp).
//
// Recipients are stored and looked up by the nick key (Unicode lower case), so a message
// to "bob" reaches "Bob". Arguments arrive as bytes in the requester's session encoding
// and are cut with the payload tokenizer (single spaces; a double-quoted field may hold
// spaces). Answers are notices from MsgServ in the runtime's protocol language, written
// in the requester's encoding (lossily; a notice that cannot be framed is not sent):
//   send    fewer than 2 fields: "wrong number of arguments"; a recipient or body that
//           does not decode strictly: nothing; else store-and-confirm;
//   delete  3 fields or fewer: "wrong number of arguments"; fields date, time, sender
//           and the rest as body (strict; otherwise nothing); the oldest exact match of
//           the requester's messages goes; the change is relayed whether or not one
//           matched, then "Deleted one message." or "No such message.";
//   clear   every message of the requester goes; relayed; "Deleted every message.".
// Store-and-confirm refuses a recipient no account or user could ever bear
// (could_be_user_name, runtime/guild_lookups.hpp: over 50 bytes, a NUL or another
// control byte, ...) with "Invalid user name: <recipient>" (cut to 64 characters),
// storing and relaying nothing. Otherwise it stamps the message with the local date
// and time and writes it; a storage error logs "KESTRUM_MSGSERV_DEGRADED write" and
// answers nothing, with no relay; a store that holds no more for the recipient (its
// messages at their bound) stores nothing, relays nothing and answers "Not stored:
// <recipient> has too many messages waiting.", so the writer knows the message is
// lost; a written one is relayed as a send and answered "Message stored.".
// Without a store: "KESTRUM_MSGSERV_DEGRADED no-database" and nothing; a requester that
// is gone: nothing; storage failures of delete and clear log "... delete" / "... clear"
// and answer nothing. Store work runs on the login authority's blocking pool (none: as
// without a store). Thread-safe; the runtime must outlive each awaited call.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/msgserv/msgserv_relay.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

struct MsgServRequest {
  SessionHandle requester;
  std::string arguments; // bytes in the requester's encoding, after the verb
  bool utf8 = true;
};

[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
msgserv_send(const SessionRuntime& runtime, MsgServRequest request);
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
msgserv_delete(const SessionRuntime& runtime, MsgServRequest request);
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
msgserv_clear(const SessionRuntime& runtime, MsgServRequest request);

// Stores `body` from `sender` for `recipient` (stored under its nick key) and confirms
// it (above); `relay_text` is what the link relay carries, the send's argument text.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
msgserv_store_and_confirm(const SessionRuntime& runtime, std::string recipient, std::string body,
                          std::string sender, bool utf8, std::string relay_text);

// A change a linked server's user made to the offline messages there, made here too:
// Send "<recipient> <text>" stores the text from `author`, unless the recipient is a
// user a guild peer hosts: the text then goes to that peer as a private message from
// `author` (GuildLookups::relay_linked_msgserv_write) and nothing is stored; Delete "<date> <time>
// <sender> <text>" removes the oldest exact match among `author`'s messages; Clear
// removes all of them; a Send for a recipient store-and-confirm would refuse does
// nothing. Texts are UTF-8. Nothing is answered and nothing relayed again
// (the flood carries it on); a payload that does not read does nothing. Failures write
// "KESTRUM_MSGSERV_DEGRADED" with linked-write, linked-delete, linked-clear, or
// linked-no-database without a store.
[[nodiscard]] boost::asio::awaitable<void> apply_linked_msgserv(const SessionRuntime& runtime,
                                                                MsgServKind kind, std::string author,
                                                                std::string rest);

} // namespace kestrum
