#pragma once

// The password reissue by mail: a temporary password for a registered account, mailed to
// the account's recovery address and kept only as a pending reissue that expires.
//
// The mail settings and the mail sender are not part of this server yet, so the
// operation goes as far as it can without them: it finds the account and its recovery
// address and then answers SmtpUnconfigured; no password is drawn and nothing is stored
// or sent. The outcome codes are those the administration API reports.
//
// Blocks (database reads): run it on the blocking-work pool. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/user_level.hpp"
#include "persistence/database.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The outcome of a reissue by mail (the stored reissue row has its own outcome type).
enum class MailReissueOutcome : std::uint8_t {
  Issued,
  UnknownTarget,
  NotPermitted,
  NoAddress,
  SmtpUnconfigured,
  SendFailed,
  NotCommitted,
};

// "issued", "unknown_target", "not_permitted", "no_address", "smtp_unconfigured",
// "send_failed", "not_committed".
[[nodiscard]] std::string_view reissue_outcome_code(MailReissueOutcome outcome) noexcept;

struct PasswordReissueRequest {
  UserLevel highest_level = UserLevel::Elite; // accounts above it are NotPermitted
  std::string username_key;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::uint64_t issued_at = 0; // Unix seconds
  std::string actor;
};

// In order: no registered account of the key (or a failed read) is UnknownTarget; a
// level above `highest_level` NotPermitted; no recovery address (or a failed read)
// NoAddress; then SmtpUnconfigured.
[[nodiscard]] MailReissueOutcome reissue_password_by_mail(const Database& db,
                                                      const PasswordReissueRequest& request);

} // namespace kestrum
