#include "mail/smtp_mailer.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/curl_handles.hpp"
#include "core/email_address.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

// The header value as it is when it is plain printable ASCII, else as encoded words of
// at most 45 bytes of UTF-8 each (whole characters), folded onto continuation lines.
std::string mail_header_text(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    plain = plain && byte >= 0x20 && byte <= 0x7e;
  }
  if (plain) {
    return std::string(text);
  }
  constexpr std::size_t kWordBytes = 45;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80) {
        ++next;
      }
      if (next - start > kWordBytes && end > start) {
        break;
      }
      end = next;
    }
    if (!out.empty()) {
      out += "\r\n ";
    }
    out += "=?UTF-8?B?";
    out += encoding::encode_base64(text.substr(start, end - start));
    out += "?=";
    start = end;
  }
  return out;
}

// The body with every line ending as CR LF, in base64 lines of 76 characters.
std::string mail_body_base64(std::string_view body) {
  std::string canonical;
  canonical.reserve(body.size() * 2); // every byte a line feed at most
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) {
      canonical += '\r';
    }
    canonical += body[i];
  }
  std::string encoded = encoding::encode_base64(canonical);
  wipe_secret(canonical);
  std::string out;
  out.reserve(encoded.size() + (encoded.size() / 76 + 1) * 2);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out += std::string_view(encoded).substr(i, 76);
    out += "\r\n";
  }
  wipe_secret(encoded);
  return out;
}

// "Fri, 18 Dec 2026 01:02:03 +0000" for the current time.
std::string mail_date_now() {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr",
                                                       "May", "Jun", "Jul", "Aug",
                                                       "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays.at(utc.tm_wday % 7),
                     utc.tm_mday, kMonths.at(utc.tm_mon % 12), utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

bool is_host_name_byte(unsigned char byte) noexcept {
  return encoding::is_ascii_alnum(static_cast<char>(byte)) || byte == '.' || byte == '-' ||
         byte == '_' || !encoding::is_ascii(byte);
}

bool is_ipv6_literal_byte(unsigned char byte) noexcept {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
         (byte >= 'A' && byte <= 'F') || byte == ':' || byte == '.';
}

// What libcurl reads as the message, from the start.
struct MailUpload {
  std::string_view text;
  std::size_t sent = 0;
};

std::size_t read_mail_upload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<MailUpload*>(data);
  const std::size_t room = size * count;
  const std::size_t left = upload->text.size() - upload->sent;
  const std::size_t taken = left < room ? left : room;
  std::memcpy(buffer, upload->text.data() + upload->sent, taken);
  upload->sent += taken;
  return taken;
}

// Clears a secret text (a password, a message that holds one), whatever way the send ends.
struct WipedText {
  std::string text;
  ~WipedText() { wipe_secret(text); }
};

} // namespace

MailOutcome classify_smtp_failure(long last_reply, bool has_username) noexcept {
  if (last_reply >= 500 && last_reply <= 599) {
    return has_username ? MailOutcome::AuthenticationRejected : MailOutcome::Refused;
  }
  if (last_reply >= 400 && last_reply <= 499) {
    return MailOutcome::Refused;
  }
  return MailOutcome::Unreachable;
}

std::string compose_mail_text(const MailMessage& message, std::string_view date) {
  std::string body = mail_body_base64(message.body);
  const std::string subject = mail_header_text(message.subject);
  std::string text;
  // Room for everything, so that no partial copy of the body is left behind by a growth.
  text.reserve(256 + date.size() + message.sender.size() + message.recipient.size() +
               subject.size() + body.size());
  text += "Date: ";
  text += date;
  text += "\r\nFrom: ";
  text += message.sender;
  text += "\r\nTo: ";
  text += message.recipient;
  text += "\r\nSubject: ";
  text += subject;
  text += "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n";
  text += body;
  wipe_secret(body);
  return text;
}

std::optional<std::string> smtp_relay_url(const SmtpTransportSettings& settings) {
  const std::string_view host = settings.host;
  if (host.empty()) {
    return std::nullopt;
  }
  const char* scheme = settings.transport_security == SmtpSecurity::ImplicitTls ? "smtps" : "smtp";
  bool name = true;
  bool ipv6 = host.find(':') != std::string_view::npos;
  for (const char c : host) {
    name = name && is_host_name_byte(static_cast<unsigned char>(c));
    ipv6 = ipv6 && is_ipv6_literal_byte(static_cast<unsigned char>(c));
  }
  if (name) {
    return fmt::format("{}://{}:{}", scheme, host, settings.port);
  }
  if (ipv6) {
    return fmt::format("{}://[{}]:{}", scheme, host, settings.port);
  }
  return std::nullopt;
}

namespace {

std::size_t discard_reply_text(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Whether the client has sent NOOP: a refusal after it is the relay's answer to the
// test, not to the login or the upgrade.
int watch_noop(CURL*, curl_infotype type, char* data, std::size_t size, void* flag) {
  if (type == CURLINFO_HEADER_OUT && size >= 4 && std::memcmp(data, "NOOP", 4) == 0) {
    *static_cast<bool*>(flag) = true;
  }
  return 0;
}

// One handle pointed at the relay: the URL, the time-outs, the certificate check, the
// STARTTLS demand and the login when a user name and a password are at hand. `secret`
// keeps the password text alive for the conversation and wipes it afterwards.
bool prepare_relay_handle(CURL* handle, const std::string& url,
                          const SmtpTransportSettings& settings,
                          std::optional<std::string_view> password, WipedText& secret) {
  const long seconds = static_cast<long>(settings.timeout.count());
  bool set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (settings.transport_security == SmtpSecurity::Starttls) {
    set = set && curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) ==
                     CURLE_OK;
  }
  if (settings.username && password) {
    secret.text = encoding::decode_utf8_lossy(*password);
    set = set &&
          curl_easy_setopt(handle, CURLOPT_USERNAME, settings.username->c_str()) == CURLE_OK &&
          curl_easy_setopt(handle, CURLOPT_PASSWORD, secret.text.c_str()) == CURLE_OK;
  }
  return set;
}

MailOutcome failed_conversation(CURL* handle, const SmtpTransportSettings& settings) {
  long last_reply = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &last_reply) != CURLE_OK) {
    last_reply = 0;
  }
  return classify_smtp_failure(last_reply, settings.username.has_value());
}

} // namespace

MailOutcome CurlSmtpMailer::test_connection(const SmtpTransportSettings& settings,
                                            std::optional<std::string_view> password) const {
  const std::optional<std::string> url = smtp_relay_url(settings);
  if (!url) {
    return MailOutcome::Unreachable;
  }
  const CurlEasyPtr curl = new_curl_easy();
  if (!curl) {
    return MailOutcome::Unreachable;
  }
  CURL* handle = curl.get();
  WipedText secret;
  bool noop_sent = false;
  // Without an upload or a recipient the client sends the custom command after the
  // greeting, EHLO, the upgrade and the login; QUIT follows when the handle closes.
  const bool set = prepare_relay_handle(handle, *url, settings, password, secret) &&
                   curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "NOOP") == CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_reply_text) ==
                       CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watch_noop) == CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &noop_sent) == CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L) == CURLE_OK;
  if (!set) {
    return MailOutcome::Unreachable;
  }
  if (curl_easy_perform(handle) == CURLE_OK) {
    return MailOutcome::Delivered;
  }
  // A relay that took the login but refuses NOOP is not one the server can use.
  return noop_sent ? MailOutcome::Unreachable : failed_conversation(handle, settings);
}

MailOutcome CurlSmtpMailer::send_message(const SmtpTransportSettings& settings,
                                         std::optional<std::string_view> password,
                                         const MailMessage& message) const {
  const auto sender = parse_email_address(message.sender);
  if (!sender) {
    return MailOutcome::InvalidSender;
  }
  const auto recipient = parse_email_address(message.recipient);
  if (!recipient) {
    return MailOutcome::InvalidRecipient;
  }
  const std::optional<std::string> url = smtp_relay_url(settings);
  if (!url) {
    return MailOutcome::Unreachable;
  }
  // The body may hold a password: the copies made here are wiped when the send ends.
  struct WipedMail {
    MailMessage mail;
    std::string text;
    ~WipedMail() {
      wipe_secret(mail.body);
      wipe_secret(text);
    }
  } outgoing{MailMessage{*sender, *recipient, message.subject, message.body}, {}};
  outgoing.text = compose_mail_text(outgoing.mail, mail_date_now());

  const CurlEasyPtr curl = new_curl_easy();
  if (!curl) {
    return MailOutcome::Unreachable;
  }
  CURL* handle = curl.get();
  CurlListPtr recipients;
  if (!append_curl_line(recipients, fmt::format("<{}>", *recipient).c_str())) {
    return MailOutcome::Refused;
  }
  const std::string envelope_sender = fmt::format("<{}>", *sender);
  MailUpload upload{outgoing.text};
  WipedText secret;
  const bool set =
      prepare_relay_handle(handle, *url, settings, password, secret) &&
      curl_easy_setopt(handle, CURLOPT_MAIL_FROM, envelope_sender.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_mail_upload) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_READDATA, &upload) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L) == CURLE_OK;
  if (!set) {
    // The TLS or connection parameters could not be prepared: nothing was sent.
    return MailOutcome::Unreachable;
  }
  if (curl_easy_perform(handle) == CURLE_OK) {
    return MailOutcome::Delivered;
  }
  return failed_conversation(handle, settings);
}

} // namespace kestrum
