#pragma once

// The outcome of a password reissue by mail (mail/password_reissue_mail.hpp). The
// administration's reissue route answers it as it is, by one word per outcome
// (documents/admin_api/account_documents.hpp). Pure.

#include <cstdint>

namespace kestrum {

// The stored reissue row has its own outcome type.
enum class MailReissueOutcome : std::uint8_t {
  Issued,
  UnknownTarget,
  NotPermitted,
  NoAddress,
  SmtpUnconfigured,
  SendFailed,
  NotCommitted,
};

} // namespace kestrum
