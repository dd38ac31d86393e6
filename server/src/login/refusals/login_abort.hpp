#pragma once

// Why and at which stage a login was given up, in the words of the line the login path
// writes when it aborts a login:
//
//   KESTRUM_LOGIN_ABORTED user=<nick> ip=<address> stage=<stage> reason=<reason> cause=<cause>
//
// "user=<nick> ip=<address>" is the login's context, also written by other lines about
// the login (share activation); a login without a nick writes "user=-". Values are
// written through DiagnosticLine, so control characters in a nick or a cause cannot
// break the line.
//
// The reasons carry the codes of the login outcome (0 to 17); the login path's own
// aborts use the last four, each decided by its stage (`login_abort_stage_reason`).
// Pure and thread-safe.

#include <cstdint>
#include <string_view>

#include "core/diagnostic_line.hpp"

namespace kestrum {

enum class LoginAbortReason : std::uint8_t {
  WrongPassword = 0,
  Banned = 1,
  Level = 2,
  AccessRestricted = 3,
  Client = 4,
  CommonPassword = 5,
  InvalidUsername = 6,
  Duplicate = 7,
  ServerFull = 8,
  ConnectionLimit = 9,
  ReconnectCooldown = 10,
  Port = 11,
  AccountDisabled = 12,
  DisconnectedDuringLogin = 13,
  AccountStorageFailed = 14,
  SessionRegistrationFailed = 15,
  ShareActivationFailed = 16,
  Other = 17,
};

// "wrong_password", "banned", ..., "account_storage_failed", ..., "other".
[[nodiscard]] std::string_view login_abort_reason_word(LoginAbortReason reason) noexcept;

// The stages at which the login path gives a login up by itself.
enum class LoginAbortStage : std::uint8_t {
  LocalUserCount,
  UserOwnership,
  DuplicateCheck,
  Reservation, // cause "missing" when the reservation has vanished
  ConnectionLimitCheck,
  LoginRateCheck,
  Commit,
  ChannelMembership,
  AccountLookup,
  FriendLookup,
  Authenticate,
  RecordLogin,
  ShareActivation,
  SuccessResponse,
  Clock,
};

// "local-user-count", "user-ownership", ..., "success-response", "clock".
[[nodiscard]] std::string_view login_abort_stage_word(LoginAbortStage stage) noexcept;

// The reason a stage's abort gives: the registry stages SessionRegistrationFailed, the
// account-database stages AccountStorageFailed, share activation ShareActivationFailed,
// the success response and the clock Other.
[[nodiscard]] LoginAbortReason login_abort_stage_reason(LoginAbortStage stage) noexcept;

// Appends the login's context fields ("user=", the nick or "-" when it is empty, and
// "ip=" with the address text) to `line`.
DiagnosticLine& append_login_context(DiagnosticLine& line, std::string_view nick,
                                     std::string_view address);

// The abort line as shown above, for any stage word and reason.
[[nodiscard]] DiagnosticLine login_aborted_line(std::string_view nick, std::string_view address,
                                                std::string_view stage, LoginAbortReason reason,
                                                std::string_view cause);

} // namespace kestrum
