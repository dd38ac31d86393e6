#pragma once

// Account registration by an operator (10200, ">admin register <user> [<password>
// [<email> [<level>]]]"): either a new account with a password and a level, or the
// account of a user who is online unregistered, taken over with its session's password.
//
// Order of the checks, each refusal answering one frame:
//   - no arguments: "wrong number of arguments";
//   - a requester below Moderator, unless a service asks (`reply_sender`): "permission
//     denied";
//   - a name that does not decode in the requester's code page: "wrong number of
//     arguments";
//   - a non-empty password shorter than the live minimum, equal to the name in other
//     ASCII case or denied: "wrong number of arguments" (no hint about which rule);
//   - with a password: the level word (default "1") must parse ("Invalid user level"),
//     must not be Leech nor the requester's level or above ("permission denied"); the
//     name must pass the user-name rule and not be reserved or held by the guild
//     ("Invalid user name"); an existing account is "<name> already exists";
//   - without a password: the user must be online ("user <name> is not online") and
//     still be the same terminal; an existing account is "User <name> (<level>) is
//     already registered.".
// Then the requester must still be who it was (target_is_same_user), the account is
// stored through the login authority, the name goes to the runtime's text events (not
// for a requester on a linked server), a local online user's terminals become the
// registered account, operators subscribed to REGISTER are told, and the command is
// relayed to the linked servers as 10200.
//
// The account stored: with a password, its legacy encoding ("rozuzudo_encoded"), level,
// counters 0, last seen 2000-01-01 05:00:00 UTC; for an online user, the password its
// session keeps as typed ("raw"), its level, transfer totals, announced IPv4 address,
// persisted mode bits (compose_user_mode_bits) and the current time. The creator is the
// actor; the id is drawn from the system's random source.
//
// Replies go only to a session requester whose ERROR notices are on: as notices from
// `reply_sender` when given, else on the command's `reply_route` (the channel a '>'
// command was typed in), else as 404. Status: 0 registered, 1 refused (with its
// frame), 2 abandoned (an internal failure or a requester that changed; no frame, and
// no account unless the store had already written it). Passwords are wiped and never
// logged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_views.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// The parsed arguments, as raw bytes in the requester's code page.
struct RegisterArguments {
  std::string username;
  std::string relay_text; // what the link relay carries: the whole request payload
  std::optional<std::string> password;
  std::optional<std::string> email; // accepted, not used
  std::optional<std::string> level_word;
};

struct RegisterRequest {
  std::optional<SessionHandle> requester;
  std::optional<RemoteRequester> remote_requester;
  UserLevel requester_level = UserLevel::User;
  std::string actor;
  std::optional<NoticeTarget> reply_sender;
  // Where the refusals go when no service asks: the route the command came by. Unlike
  // `reply_sender` it leaves the level rule in force.
  std::optional<NoticeTarget> reply_route;
  bool utf8 = false;
  std::optional<RegisterArguments> arguments;
  // False: the linked servers learn of the account from its record (LinkHook::
  // publish_account) instead of the relayed command: for the server's own accounts
  // made with a password, which the command would carry, and a user's own
  // registration, which the linked servers would refuse as a command of a user who is
  // no operator.
  bool relay_to_links = true;
};

// The arguments of a 10200 request (the client form: "<user> [<password> [<email>
// [<level>]]]"); none when it does not decode.
[[nodiscard]] std::optional<RegisterArguments> register_arguments_of(const protocol::Frame& request);

inline constexpr std::uint8_t kRegisterDone = 0;
inline constexpr std::uint8_t kRegisterRefused = 1;
inline constexpr std::uint8_t kRegisterAbandoned = 2;

struct RegisterResult {
  std::vector<protocol::SharedBytes> frames;
  std::uint8_t status = kRegisterAbandoned;
};

[[nodiscard]] boost::asio::awaitable<RegisterResult>
register_user_account(const SessionRuntime& runtime, HandlerSlotScope* slot,
                      RegisterRequest request);

// The persisted flag word of an online user being registered: `mask` with the bits 0x1,
// 0x2, 0x8, 0x200, 0x400, 0x8000, 0x40000 and 0x10000000 set again from the account
// view: muzzled 0x1, ERROR off 0x2, LEVEL off 0x400, KILL off 0x200, CLOAK off 0x8000,
// FRIEND off 0x10000000, cloaked 0x8, and WHOIS off (`whois_off`) 0x40000.
[[nodiscard]] std::uint64_t compose_user_mode_bits(std::uint64_t mask,
                                                   const SessionAccountView& view, bool whois_off);

} // namespace kestrum
