#pragma once

// The password-reset mail job of the account services: issues a temporary password for a
// registered account and mails it to the account's recovery address. An operator starts
// it from a channel window (">admin passmail <nick>").
//
// The job that runs (account lookup, the requester's rights over the account, SMTP, the
// audit record) is AuthorityPasswordResetMail (login/account_commands/authority_password_reset_mail.hpp),
// over the login authority; this header holds the interface, the temporary password and
// the mail texts it uses. Without a login authority the runtime holds no job, and
// every request fails, so the command answers its failure text.
//
// Thread-safe; the job runs its blocking work off the caller's thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct PasswordResetMailRequest {
  UserLevel requester_level = UserLevel::User;
  std::string requester;  // the requester's nickname
  std::string target;     // the nickname as typed
  std::string target_key; // its key form (full Unicode lower-casing)
  std::uint64_t now = 0;  // Unix seconds; 0 when the clock reads before 1970
  ProtocolLanguage language = ProtocolLanguage::Japanese;
};

class PasswordResetMailJob {
public:
  virtual ~PasswordResetMailJob() = default;
  // True when the mail was sent; false for any failure (no account, no recovery
  // address, not allowed, the mail not sent), which the job logs itself.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send(PasswordResetMailRequest request) const = 0;
};

// A temporary password: 12 characters drawn from an alphabet of 56 that leaves out the
// easily confused ones (a-z without l and o, A-Z without I and O, 2-9). Each character
// takes one random byte; bytes above 223 are discarded and another is drawn, so every
// character is equally likely (224 is 4 x 56). None when the random source fails: there
// is no weaker fallback. The default source is OpenSSL's generator; the other form draws
// from `next_byte` (none: the source failed).
inline constexpr std::size_t kTemporaryPasswordLength = 12;
[[nodiscard]] std::optional<std::string> generate_temporary_password();
[[nodiscard]] std::optional<std::string>
generate_temporary_password(const std::function<std::optional<std::uint8_t>()>& next_byte);

// The subject of the reset mail (REISSUE_SUBJECT) in `language`.
[[nodiscard]] std::string render_password_reset_subject(ProtocolLanguage language);
// The body: REISSUE_BODY_1; an empty line; REISSUE_BODY_2 with the password and
// REISSUE_BODY_3 with the validity in minutes, one line each; an empty line; bodies 4 to
// 6, one line each; and one closing line feed. Installed overrides apply.
[[nodiscard]] std::string render_password_reset_body(std::string_view temporary_password,
                                                     std::uint64_t valid_minutes,
                                                     ProtocolLanguage language);

} // namespace kestrum
