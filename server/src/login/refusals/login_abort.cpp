#include "login/refusals/login_abort.hpp"

#include <array>
#include <cstddef>

#include "core/enum_words.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 18> kReasonWords = {
    "wrong_password",
    "banned",
    "level",
    "access_restricted",
    "client",
    "common_password",
    "invalid_username",
    "duplicate",
    "server_full",
    "connection_limit",
    "reconnect_cooldown",
    "port",
    "account_disabled",
    "disconnected_during_login",
    "account_storage_failed",
    "session_registration_failed",
    "share_activation_failed",
    "other",
};

struct StageEntry {
  std::string_view word;
  LoginAbortReason reason;
};

// In the order of LoginAbortStage.
constexpr std::array<StageEntry, 15> kStages = {{
    {"local-user-count", LoginAbortReason::SessionRegistrationFailed},
    {"user-ownership", LoginAbortReason::SessionRegistrationFailed},
    {"duplicate-check", LoginAbortReason::SessionRegistrationFailed},
    {"reservation", LoginAbortReason::SessionRegistrationFailed},
    {"connection-limit-check", LoginAbortReason::SessionRegistrationFailed},
    {"login-rate-check", LoginAbortReason::SessionRegistrationFailed},
    {"commit", LoginAbortReason::SessionRegistrationFailed},
    {"channel-membership", LoginAbortReason::SessionRegistrationFailed},
    {"account-lookup", LoginAbortReason::AccountStorageFailed},
    {"friend-lookup", LoginAbortReason::AccountStorageFailed},
    {"authenticate", LoginAbortReason::AccountStorageFailed},
    {"record-login", LoginAbortReason::AccountStorageFailed},
    {"share-activation", LoginAbortReason::ShareActivationFailed},
    {"success-response", LoginAbortReason::Other},
    {"clock", LoginAbortReason::Other},
}};

const StageEntry& stage_entry(LoginAbortStage stage) noexcept {
  const auto index = static_cast<std::size_t>(stage);
  // Only a cast of a wrong number gets here; it reads as the last stage.
  return kStages[index < kStages.size() ? index : kStages.size() - 1];
}

} // namespace

std::string_view login_abort_reason_word(LoginAbortReason reason) noexcept {
  return enum_word(kReasonWords, reason, kReasonWords.back());
}

std::string_view login_abort_stage_word(LoginAbortStage stage) noexcept {
  return stage_entry(stage).word;
}

LoginAbortReason login_abort_stage_reason(LoginAbortStage stage) noexcept {
  return stage_entry(stage).reason;
}

DiagnosticLine& append_login_context(DiagnosticLine& line, std::string_view nick,
                                     std::string_view address) {
  return line.field("user", nick.empty() ? std::string_view("-") : nick).field("ip", address);
}

DiagnosticLine login_aborted_line(std::string_view nick, std::string_view address,
                                  std::string_view stage, LoginAbortReason reason,
                                  std::string_view cause) {
  DiagnosticLine line("KESTRUM_LOGIN_ABORTED");
  append_login_context(line, nick, address)
      .field("stage", stage)
      .field("reason", login_abort_reason_word(reason))
      .field("cause", cause);
  return line;
}

} // namespace kestrum
