#pragma once

// The way out of the server for e-mail: one plain-text message sent through the SMTP
// relay of the stored settings, or a test of a relay, on a fresh connection each time.
//
// SmtpMailer is the port the mail senders hold; CurlSmtpMailer is the real one, over
// libcurl. It connects to the relay within the settings' timeout and waits as long for
// each of the relay's replies; it demands STARTTLS for Starttls (a relay that does not offer it
// fails the attempt) or speaks TLS from the first byte for ImplicitTls, and verifies the
// relay's certificate against the host name in both. It logs in only when the settings
// carry a user name and a password is passed (the password bytes read as UTF-8, an
// invalid sequence becoming U+FFFD). The message has the bare sender in "From", the
// recipient in "To", the subject (encoded words when it is not plain ASCII), a "Date",
// "Content-Type: text/plain; charset=utf-8" and the body in base64; the envelope is
// the two addresses. A host that is neither a plain host name nor an IPv6 literal is not
// put into a URL: the send answers Unreachable without connecting.
//
// Outcomes (classify_smtp_failure): Delivered when the relay accepted the message;
// InvalidSender or InvalidRecipient for an address parse_email_address refuses;
// AuthenticationRejected for a permanent (5xx) reply while a user name is configured;
// Refused for any other negative reply; Unreachable for everything else (resolution,
// connection, TLS, timeout, a client-side error).
//
// Blocks the calling thread for the whole conversation: run it on the blocking-work pool.
// The mailer holds no state; any number of threads may share one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/smtp_transport.hpp"

namespace kestrum {

enum class MailOutcome : std::uint8_t {
  Delivered,
  InvalidSender,
  InvalidRecipient,
  Unreachable,
  AuthenticationRejected,
  Refused,
};

struct MailMessage {
  std::string sender;
  std::string recipient;
  std::string subject;
  std::string body; // lines end with a line feed
};

class SmtpMailer {
public:
  virtual ~SmtpMailer() = default;
  // Whether the relay can be reached and logged in to: the conversation up to the login,
  // then NOOP and QUIT; never sends a message. Delivered for a positive answer to NOOP,
  // Unreachable for a negative one; an earlier failure is classified as for a send.
  [[nodiscard]] virtual MailOutcome test_connection(const SmtpTransportSettings& settings,
                                                    std::optional<std::string_view> password) const = 0;
  // Sends at most one message; `password` is not kept.
  [[nodiscard]] virtual MailOutcome send_message(const SmtpTransportSettings& settings,
                                                 std::optional<std::string_view> password,
                                                 const MailMessage& message) const = 0;
};

class CurlSmtpMailer final : public SmtpMailer {
public:
  [[nodiscard]] MailOutcome test_connection(const SmtpTransportSettings& settings,
                                            std::optional<std::string_view> password) const override;
  [[nodiscard]] MailOutcome send_message(const SmtpTransportSettings& settings,
                                         std::optional<std::string_view> password,
                                         const MailMessage& message) const override;
};

// The outcome of a conversation that did not deliver: `last_reply` is the relay's last
// reply code (0 when none was read).
[[nodiscard]] MailOutcome classify_smtp_failure(long last_reply, bool has_username) noexcept;

// The message text as it goes to the relay (headers, an empty line, the base64 body), lines
// ending in CR LF; `date` is the "Date" header's value.
[[nodiscard]] std::string compose_mail_text(const MailMessage& message, std::string_view date);

// The relay's URL ("smtp://" or "smtps://", the host, bracketed when it is an IPv6
// literal, and the port); none for a host that is neither.
[[nodiscard]] std::optional<std::string> smtp_relay_url(const SmtpTransportSettings& settings);

} // namespace kestrum
