#pragma once

// What a logged-in user's password change came to (login/account_commands/password_change_command.hpp),
// as the account command events answer it.

#include <cstdint>
#include <string>

namespace kestrum {

// `tell_user` is set when the requester takes error notices (its ERROR user mode is on);
// `user_name` is the stored account's name.
struct PasswordChangeResult {
  enum class Kind : std::uint8_t { ChangeUnavailable, ChangeRefused, ChangeStored };
  Kind kind = Kind::ChangeUnavailable;
  bool tell_user = false;
  std::string user_name;
};

} // namespace kestrum
