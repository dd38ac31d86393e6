#pragma once

// The yes-or-no questions the session runtime asks before it carries out a password
// change, a registration, a chat line or a private message: may this new password be
// used, does this user still owe login consent, is this name the consent pseudo-user,
// the recording of a consent reply, and whether a name is reserved or online.
//
// The consent questions read the runtime's live consent cell (the settings and the
// pseudo-user's name as last saved) and its store (installed with
// SessionRuntime::with_login_consent); without a store nothing is
// pending and no reply is recorded. They block for one SQLite statement: call them where
// a short database read may run. A storage failure never holds a user back: it writes
// one "OPENNAP_CONSENT_DEGRADED" line and answers as if consent were given. Reply texts
// and passwords are never written to a line. Thread-safe.

#include <string_view>

#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

// True when `password` (the bytes as received, in the session's code page) may become a
// password of `username`: it decodes strictly, it is not the user name in other ASCII
// letter case, and the runtime's password deny list (if any) does not hold it.
[[nodiscard]] bool password_acceptable(const SessionRuntime& runtime, std::string_view password,
                                       std::string_view username, bool utf8);

// True when the runtime's password deny list holds `password` (the bytes as received, in
// the session's code page), decoded strictly; false without a list or when the bytes do
// not decode. One of the rules of password_acceptable, asked alone where the answer names
// the deny list.
[[nodiscard]] bool password_denied(const SessionRuntime& runtime, std::string_view password,
                                   bool utf8);

// True when `username` still owes consent now (Pending or Banned). False without a
// consent store, while consent is off, and when the state cannot be read (then
// "OPENNAP_CONSENT_DEGRADED error_id=state-unreadable").
[[nodiscard]] bool login_consent_pending(const SessionRuntime& runtime, std::string_view username);

// True while consent is on and `name` is the consent pseudo-user's name, both
// lower-cased by Unicode rules.
[[nodiscard]] bool is_consent_pseudo_user(const SessionRuntime& runtime, std::string_view name);

// When consent is on, a store is present and `target` is the consent pseudo-user, records
// `reply` (the text as the user sent it, decoded) for the session's user now; a failure
// writes "OPENNAP_CONSENT_DEGRADED error_id=reply-not-recorded". Answers whether the
// message was a consent reply (and so must not be delivered as a message); a vanished
// session's reply is not recorded but still counts as one.
bool record_consent_reply(const SessionRuntime& runtime, const SessionHandle& session,
                          std::string_view target, std::string_view reply);

// True when `name` is a reserved name of the runtime's reserved-name check (the built-in
// defaults without one). Callers that also refuse the guild's names ask the guild after.
[[nodiscard]] bool name_is_reserved(const SessionRuntime& runtime, std::string_view name);

// True when the registry holds a committed terminal of `name` (any letter case); false
// without a registry.
[[nodiscard]] bool is_user_online(const SessionRuntime& runtime, std::string_view name);

} // namespace kestrum
