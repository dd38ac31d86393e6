#include "admin/password_reissue_mail.hpp"

#include "persistence/registered_users.hpp"

namespace kestrum {

std::string_view reissue_outcome_code(MailReissueOutcome outcome) noexcept {
  switch (outcome) {
  case MailReissueOutcome::Issued: return "issued";
  case MailReissueOutcome::UnknownTarget: return "unknown_target";
  case MailReissueOutcome::NotPermitted: return "not_permitted";
  case MailReissueOutcome::NoAddress: return "no_address";
  case MailReissueOutcome::SmtpUnconfigured: return "smtp_unconfigured";
  case MailReissueOutcome::SendFailed: return "send_failed";
  case MailReissueOutcome::NotCommitted: return "not_committed";
  }
  return "not_committed";
}

MailReissueOutcome reissue_password_by_mail(const Database& db, const PasswordReissueRequest& request) {
  auto account = load_registered_user(db, request.username_key);
  if (!account || !*account) {
    return MailReissueOutcome::UnknownTarget;
  }
  if (user_level_number((*account)->level) > user_level_number(request.highest_level)) {
    return MailReissueOutcome::NotPermitted;
  }
  auto address = load_recovery_address(db, (*account)->id);
  if (!address || !*address) {
    return MailReissueOutcome::NoAddress;
  }
  // The mail settings and sender come with the mail service; until then nothing is
  // drawn, stored or sent.
  return MailReissueOutcome::SmtpUnconfigured;
}

} // namespace kestrum
