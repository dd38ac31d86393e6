#pragma once

// The password reissue by mail: a temporary password for a registered account, mailed to
// the account's recovery address and kept only as a pending reissue that expires 900
// seconds after the issue; until someone logs in with it, the old password keeps
// working. The temporary password exists only in memory and in the mail, and is wiped
// once the reissue ends.
//
// The mail goes out before the pending reissue is stored, and the reissue is stored only
// while the recovery address is still the one that received the mail: NotCommitted
// therefore means that a mail may have been delivered whose password does not work.
//
// Blocks (database reads and writes, the SMTP conversation): run it on the blocking-work
// pool. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/mail_reissue_outcome.hpp"
#include "core/user_level.hpp"
#include "mail/smtp_mailer.hpp"
#include "persistence/database/database.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct PasswordReissueRequest {
  UserLevel highest_level = UserLevel::Elite; // accounts above it are NotPermitted
  std::string username_key;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::uint64_t issued_at = 0; // Unix seconds
  std::string actor;
};

inline constexpr std::int64_t kReissueValidSeconds = 900;

// In order, stopping at the first outcome: no registered account of the key (or a failed
// read) is UnknownTarget; a level above `highest_level` NotPermitted; no recovery address
// (or a failed read) NoAddress; SMTP settings that cannot be read, that name no host, a
// login without a user name or a password, or a sender or recovery address that
// parse_email_address refuses, SmtpUnconfigured, as is a password that cannot be opened
// and a null `mailer`; a temporary password that cannot be drawn, or a hash that cannot
// be made, NotCommitted; a mail the relay did not accept SendFailed (nothing stored);
// a pending reissue not stored (the address changed meanwhile, or a store failure)
// NotCommitted; otherwise Issued. The mail is written in `language`.
[[nodiscard]] MailReissueOutcome reissue_password_by_mail(const Database& db,
                                                          const SmtpMailer* mailer,
                                                          const PasswordReissueRequest& request);

} // namespace kestrum
