#pragma once

// UserCommandOperations: the operator and account commands that the registered session
// runtime forwards whole (alter password, set level, kill, muzzle, nuke, unregister, the
// redirect and cycle relays, the ban list, whois) and the link relay of a stored password
// change. The runtime checks that the requester is still there, hands the command over
// with the requester's snapshot, awaits it and sends the frames it answers to the
// requester; everything else (rights, texts, notices, storage, links) is the command's.
//
// The user commands install one implementation in the runtime (`user_commands`). Until
// they do, and for every operation an implementation does not override, a command
// answers the empty list: nothing is sent and the requester's session goes on.
//
// Implementations are shared by every session and must be thread-safe; an operation
// writes its own diagnostic lines and never fails towards the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// An operator on a linked server acting here: its nick and level as the directory holds
// them, and the link id (generation) and slot of the entry it acts under.
struct LinkedActor {
  std::string nick;
  UserLevel level = UserLevel::User;
  std::int64_t link_id = 0;
  std::int32_t link_slot = 0;

  friend bool operator==(const LinkedActor&, const LinkedActor&) = default;
};

// One forwarded command: the client frame as received (its decoder tells a malformed
// request apart: the command answers that itself), where replies go (a service
// pseudo-user or a channel; none: plain 404 messages), the requester and, for the
// commands that need it, its snapshot, and the requester's text encoding.
//
// A command that came over a link names its actor in `linked_actor` instead (no
// requester session, no snapshot): the body re-confirms that directory entry after each
// await, the replies it builds are dropped by the caller, and its relay carries the
// from-link flag (the flood relay passes the command on, this server never re-sends it).
struct UserCommandCall {
  // The runtime of the event; it outlives the awaited operation.
  const SessionRuntime* runtime = nullptr;
  protocol::Frame request;
  std::optional<NoticeTarget> route;
  SessionHandle requester;
  std::optional<SessionSnapshot> snapshot;
  bool utf8 = false;
  std::optional<LinkedActor> linked_actor{};
};

class UserCommandOperations {
public:
  using Frames = std::vector<protocol::SharedBytes>;

  virtual ~UserCommandOperations() = default;

  // 753: another user's password.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> alter_user_password(UserCommandCall call);
  // 606: a user's level.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> set_user_level_command(UserCommandCall call);
  // 610: disconnect a user.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> kill_user(UserCommandCall call);
  // 622, 623, 8108: muzzle, unmuzzle, invert.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> muzzle_user(UserCommandCall call);
  // 611: kill and remove the account.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> nuke_user(UserCommandCall call);
  // 8124: remove an account's registration.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> unregister_user(UserCommandCall call);
  // Banned-user lists (the request's message type says which).
  [[nodiscard]] virtual boost::asio::awaitable<Frames> list_bans(UserCommandCall call);
  // 603: the whois answer.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> handle_whois(UserCommandCall call);
  // Link message 701 "<user> <password text>" to the linked servers, after a password
  // change was stored. Logs its own failures; never shows the password in them.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  propagate_password_change(std::string user_name, std::string password_text);
};

} // namespace kestrum
