#pragma once

// The checks the account commands share on a name and on the requester (with
// name_is_reserved of accounts/session_checks.hpp).
//
//   user_name_valid_here   the name passes the user-name rule in the runtime's current
//                          mode (two-byte names while allowed, else ASCII);
//   check_nick_allowed     true when the name must NOT be used: reserved, or held by the
//                          guild (its name patterns or its name table);
//   target_is_same_user    whether a command's requester is still who it was when the
//                          command started: a session still online with exactly that
//                          name and level; a requester on a linked server still found
//                          behind that link and terminal with that level; a requester
//                          with neither only the Console by the console user's name
//                          (ASCII case ignored).
//
// Registry and directory reads take their locks once each. Thread-safe.

#include <optional>
#include <string_view>

#include "accounts/session_checks.hpp"
#include "core/user_level.hpp"
#include "registry/session_handle.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

[[nodiscard]] bool user_name_valid_here(const SessionRuntime& runtime, std::string_view name);
[[nodiscard]] bool check_nick_allowed(const SessionRuntime& runtime, std::string_view name);

[[nodiscard]] bool target_is_same_user(const SessionRuntime& runtime,
                                       const std::optional<SessionHandle>& session,
                                       std::string_view name, UserLevel level,
                                       const std::optional<RemoteRequester>& remote);

} // namespace kestrum
