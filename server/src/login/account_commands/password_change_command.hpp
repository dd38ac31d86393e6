#pragma once

// A logged-in user changes its own password (701, and NickServ's "pass" verb).
//
// The new password (bytes in the session's code page) must, in this order: have at least
// the live minimum number of characters (password_meets_minimum_length), not be the
// user name in other ASCII case nor a denied password (password_acceptable), be at most
// 1024 bytes, and hold no byte below 0x20 and no 0x7F. A failed rule is ChangeRefused.
//
// A registered user: the session's account view must still carry the snapshot's
// account; a password equal to the one the session keeps changes nothing (no answer);
// otherwise every terminal of the account keeps the new password, then the login
// authority stores it. The store's answers: stored, ChangeStored and the user name goes
// to the runtime's text events; already the stored one, ChangeStored without the text;
// refused, ChangeRefused; the account gone or unusable, "KESTRUM_PASSWORD_CHANGE_DEGRADED
// account-state"; any other failure "... infrastructure". A session-state mismatch
// writes "... session-state". Those three answer nothing (ChangeUnavailable). When the
// store fails after the terminals took the new password they keep it; the next login
// checks the stored one.
//
// An unregistered user: the password its session keeps is replaced; the same password
// answers nothing; nothing is stored.
//
// `tell_user` is set unless the requester's ERROR notices are off. Runs in the
// requester's handler slot, which the password work lends back. Passwords are wiped and
// never logged.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "login/account_commands/password_change_result.hpp"
#include "registry/session_handle.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<PasswordChangeResult>
change_user_password(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionHandle session,
                     std::string password, bool utf8);

} // namespace kestrum
