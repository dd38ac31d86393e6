#include "mail/password_reissue_mail.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "mail/password_reset_mail.hpp"
#include "mail/smtp_settings.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

MailReissueOutcome reissue_password_by_mail(const Database& db, const SmtpMailer* mailer,
                                            const PasswordReissueRequest& request) {
  auto account = load_registered_user(db, request.username_key);
  if (!account || !*account) {
    return MailReissueOutcome::UnknownTarget;
  }
  if (!at_least(request.highest_level, (*account)->level)) {
    return MailReissueOutcome::NotPermitted;
  }
  auto address = load_recovery_address(db, (*account)->id);
  if (!address || !*address) {
    return MailReissueOutcome::NoAddress;
  }
  const auto settings = load_smtp_settings(db);
  if (!settings || mailer == nullptr) {
    return MailReissueOutcome::SmtpUnconfigured;
  }
  const auto transport = smtp_transport_settings(settings->relay);
  if (!transport) {
    return MailReissueOutcome::SmtpUnconfigured;
  }
  // A recovery address that is no mail address (one a linked server sent; this server's
  // own form refuses it) is answered as an unusable mail set-up, as a bad
  // sender is: either end of the envelope failing means no mail can be written. The
  // administration's documentation says so; a PUT of a good address mends it.
  const auto envelope = mail_envelope_addresses(settings->sender_address, **address);
  if (!envelope) {
    return MailReissueOutcome::SmtpUnconfigured;
  }
  const auto relay_password = load_smtp_password(db);
  if (!relay_password) {
    return MailReissueOutcome::SmtpUnconfigured;
  }

  std::optional<std::string> drawn = generate_temporary_password();
  if (!drawn) {
    return MailReissueOutcome::NotCommitted;
  }
  // The temporary password and every text that holds it are wiped however this ends.
  struct WipedReissue {
    std::string temporary;
    MailMessage mail;
    ~WipedReissue() {
      wipe_secret(temporary);
      wipe_secret(mail.body);
    }
  } reissue{std::move(*drawn), {}};
  reissue.mail = MailMessage{envelope->sender, envelope->recipient,
                             render_password_reset_subject(request.language),
                             render_password_reset_body(reissue.temporary,
                                                        kReissueValidSeconds / 60,
                                                        request.language)};
  const std::optional<std::string_view> password =
      *relay_password ? std::optional<std::string_view>((*relay_password)->view()) : std::nullopt;
  if (mailer->send_message(*transport, password, reissue.mail) != MailOutcome::Delivered) {
    return MailReissueOutcome::SendFailed;
  }
  const auto hash = hash_password(reissue.temporary);
  if (!hash) {
    return MailReissueOutcome::NotCommitted;
  }
  const auto issued_at = static_cast<std::int64_t>(
      std::min<std::uint64_t>(request.issued_at, std::numeric_limits<std::int64_t>::max()));
  const std::int64_t expires_at = issued_at > std::numeric_limits<std::int64_t>::max() -
                                                  kReissueValidSeconds
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : issued_at + kReissueValidSeconds;
  const auto stored = store_password_reissue(db, (*account)->id, **address, *hash, issued_at,
                                             expires_at, request.actor);
  if (!stored || *stored != ReissueOutcome::Stored) {
    return MailReissueOutcome::NotCommitted;
  }
  return MailReissueOutcome::Issued;
}

} // namespace kestrum
