/*
 * Tests the SMTP mailer at two depths: functions that classify replies, build relay URLs and
 * compose message text, and whole conversations between CurlSmtpMailer and a scripted relay on a
 * loopback socket. The relay answers from a RelayScript on its own thread and records the commands
 * and message lines it receives. A test copies the relay's port into its settings, sends, and then
 * calls finish(). That join has to come before commands or data are read, as no lock guards them.
 */
#include "mail/smtp_mailer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "encoding/base64.hpp"

namespace kestrum {
namespace {

// The last reply code and the presence of a username decide together. In these cases a 5xx with a
// username counts as a rejected login, even 550, and without one as a plain refusal; a 4xx is a
// refusal either way.
TEST(SmtpMailer, FailedConversationsAreClassifiedByTheLastReply) {
  struct Case {
    long reply;
    bool username;
    MailOutcome outcome;
  };
  const Case cases[] = {
      {535, true, MailOutcome::AuthenticationRejected},
      {550, true, MailOutcome::AuthenticationRejected},
      {550, false, MailOutcome::Refused},
      {451, true, MailOutcome::Refused},
      {421, false, MailOutcome::Refused},
      {0, true, MailOutcome::Unreachable},   // no reply read: connection, TLS, timeout
      {250, false, MailOutcome::Unreachable}, // failed after a positive reply
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_smtp_failure(c.reply, c.username), c.outcome) << c.reply << c.username;
  }
}

// The host becomes part of a URL, where a slash, an at-sign or a port suffix would change what the
// URL means, so such hosts give nullopt. An IPv6 address has colons of its own and needs brackets:
// 2001:db8::1 with port 587 becomes [2001:db8::1]:587.
TEST(SmtpMailer, OnlyHostNamesAndIpv6LiteralsBecomeRelayUrls) {
  struct Case {
    const char* host;
    SmtpSecurity security;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"mail.example.org", SmtpSecurity::Starttls, "smtp://mail.example.org:587"},
      {"mail.example.org", SmtpSecurity::ImplicitTls, "smtps://mail.example.org:587"},
      {"192.0.2.7", SmtpSecurity::None, "smtp://192.0.2.7:587"},
      {"2001:db8::1", SmtpSecurity::Starttls, "smtp://[2001:db8::1]:587"},
      {"evil.example/path", SmtpSecurity::Starttls, std::nullopt},
      {"user@mail.example.org", SmtpSecurity::Starttls, std::nullopt},
      {"mail.example.org:25", SmtpSecurity::Starttls, std::nullopt},
  };
  for (const Case& c : cases) {
    SmtpTransportSettings settings;
    settings.host = c.host;
    settings.port = 587;
    settings.transport_security = c.security;
    EXPECT_EQ(smtp_relay_url(settings), c.url) << c.host;
  }
}

TEST(SmtpMailer, TheMessageCarriesEncodedSubjectsAndABase64Body) {
  const MailMessage mail{"server@example.org", "alice@example.org",
                         "パスワード再発行のお知らせ", "line one\n\nパスワード: x\n"};
  // The date is passed in, which lets the whole header block be compared as one exact string,
  // including the order of the headers.
  const std::string text = compose_mail_text(mail, "Fri, 18 Dec 2026 01:02:03 +0000");
  const std::size_t split = text.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // The first blank line ends the headers. Adding 2 keeps the line end of the last header, and
  // adding 4 further down skips the separator entirely.
  const std::string headers = text.substr(0, split + 2);
  EXPECT_EQ(headers, "Date: Fri, 18 Dec 2026 01:02:03 +0000\r\n"
                     "From: server@example.org\r\n"
                     "To: alice@example.org\r\n"
                     "Subject: =?UTF-8?B?" +
                         encoding::encode_base64("パスワード再発行のお知らせ") +
                         "?=\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Content-Transfer-Encoding: base64\r\n");
  std::string body = text.substr(split + 4);
  // Line ends inside base64 text carry no data. Dropping them makes the check independent of the
  // width at which the body is wrapped.
  std::erase(body, '\r');
  std::erase(body, '\n');
  // Each bare \n of the message has become \r\n before encoding, the line end that SMTP mail uses.
  EXPECT_EQ(encoding::decode_base64(body), "line one\r\n\r\nパスワード: x\r\n");

  // A plain ASCII subject stays as it is; a line break never reaches the header raw.
  EXPECT_NE(compose_mail_text({"a@b.org", "c@d.org", "Password reset notice", ""}, "d")
                .find("\r\nSubject: Password reset notice\r\n"),
            std::string::npos);
  // "Bcc" must be absent everywhere, not just at the start of a line, so merely removing the line
  // break from the subject would not pass.
  EXPECT_EQ(compose_mail_text({"a@b.org", "c@d.org", "x\r\nBcc: e@f.org", ""}, "d").find("Bcc"),
            std::string::npos);
}

// What a scripted relay answers: its greeting, its answer to EHLO, and replies for
// commands that start with a given word, looked at before the defaults (354 to DATA,
// 221 to QUIT, 250 to the rest). An empty text leaves the client waiting.
struct RelayScript {
  std::string greeting = "220 relay ready\r\n";
  std::string ehlo = "250 relay\r\n";
  // Searched in order and the first matching start wins, so a longer start has to stand before a
  // shorter one that also fits.
  std::vector<std::pair<std::string, std::string>> replies;
};

// A relay on the loopback address that serves one plain conversation as scripted and
// records what it was sent.
class ScriptedRelay {
public:
  // The port is left at 0, so bind picks a free one and getsockname reads it back. Listening
  // begins before the thread starts, so a client can connect as soon as the constructor returns,
  // even if accept has not run yet.
  explicit ScriptedRelay(RelayScript script = {}) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // No thread is started on this path, so port stays 0 and both joins are skipped.
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close because serve() uses the listener, and destroying a joinable
  // thread would terminate the process. accept has no time limit, so a started relay needs one
  // client to connect or this waits forever.
  ~ScriptedRelay() {
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listener_);
  }
  // The thread holds `this`, so a copied or moved relay would leave it working on the wrong
  // object.
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // Joins the conversation; what the relay was sent afterwards.
  void finish() {
    // A joined thread is no longer joinable, so the destructor can run after finish() without a
    // second join, which would throw.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Compares only the start, so "AUTH" also finds "AUTH PLAIN ...". Message lines are kept in
  // `data` and are not searched.
  [[nodiscard]] bool received(std::string_view command_start) const {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& line) { return line.starts_with(command_start); });
  }

  std::uint16_t port = 0;
  std::vector<std::string> commands;
  // The message lines with their line ends put back, without the closing dot. A dot that the
  // client doubled at the start of a line stays doubled.
  std::string data;

private:
  // A scripted reply returns before in_data or quit is touched. A script that refuses DATA thus
  // keeps the relay reading commands, and one that answers QUIT leaves the end to the client
  // closing the connection or to the timeout.
  std::string reply_to(const std::string& line, bool& in_data, bool& quit) const {
    for (const auto& [start, reply] : script_.replies) {
      if (line.starts_with(start)) {
        return reply;
      }
    }
    if (line.starts_with("EHLO")) {
      return script_.ehlo;
    }
    if (line == "DATA") {
      in_data = true;
      return "354 go ahead\r\n";
    }
    if (line == "QUIT") {
      quit = true;
      return "221 bye\r\n";
    }
    return "250 ok\r\n";
  }

  void serve() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) {
      return;
    }
    // A client that stops talking ends the conversation instead of hanging the test.
    timeval patience{10, 0};
    (void)::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    say(peer, script_.greeting);
    bool in_data = false;
    // TCP keeps no line boundaries: one recv may bring half a command or several at once. The
    // unfinished rest waits here for the next read.
    std::string pending;
    char buffer[4096];
    bool quit = false;
    while (!quit) {
      const ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
      // 0 means the client closed the connection, a negative value an error or the 10 seconds
      // running out; each ends the conversation.
      if (got <= 0) {
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while (!quit && (end = pending.find("\r\n")) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        // Within a message only the lone dot is answered. Replying to each line would put the
        // client out of step with its commands.
        if (in_data) {
          if (line == ".") {
            in_data = false;
            say(peer, "250 queued\r\n");
          } else {
            data += line + "\r\n";
          }
          continue;
        }
        commands.push_back(line);
        // reply_to may set in_data or quit by reference, so the line after DATA is already treated
        // as message text.
        say(peer, reply_to(line, in_data, quit));
      }
    }
    ::close(peer);
  }

  // The client may have hung up already. Without MSG_NOSIGNAL the write would then raise SIGPIPE
  // and could end the whole test process.
  static void say(int peer, const std::string& reply) {
    if (!reply.empty()) {
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  RelayScript script_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(SmtpMailer, ARelayReceivesTheEnvelopeAndTheMessageOrItsRefusalIsReported) {
  const MailMessage mail{"server@example.org", "alice@example.org", "Password reset notice",
                         "Temporary password: abc\n"};
  SmtpTransportSettings settings;
  settings.host = "127.0.0.1";
  settings.transport_security = SmtpSecurity::None;

  {
    ScriptedRelay relay;
    settings.port = relay.port;
    EXPECT_EQ(CurlSmtpMailer{}.send_message(settings, std::nullopt, mail), MailOutcome::Delivered);
    relay.finish();
    EXPECT_NE(std::find(relay.commands.begin(), relay.commands.end(),
                        "MAIL FROM:<server@example.org>"),
              relay.commands.end());
    EXPECT_NE(std::find(relay.commands.begin(), relay.commands.end(), "RCPT TO:<alice@example.org>"),
              relay.commands.end());
    EXPECT_NE(relay.data.find("To: alice@example.org\r\n"), std::string::npos) << relay.data;
    // The 25 bytes of this body encode to 36 characters, short enough to stand on one line, so a
    // plain search finds them.
    EXPECT_NE(relay.data.find(encoding::encode_base64("Temporary password: abc\r\n")),
              std::string::npos)
        << relay.data;
  }

  struct Case {
    std::optional<std::string> username;
    MailOutcome outcome;
  };
  const Case refusals[] = {
      {std::nullopt, MailOutcome::Refused},
      {"relay-user", MailOutcome::AuthenticationRejected}, // no password: no login attempted
  };
  for (const Case& c : refusals) {
    // Both rounds get the same 550, and the username alone changes how it is classified. The
    // refusal comes before DATA, so no message text may have arrived.
    ScriptedRelay relay({.replies = {{"RCPT", "550 no such mailbox\r\n"}}});
    settings.port = relay.port;
    settings.username = c.username;
    EXPECT_EQ(CurlSmtpMailer{}.send_message(settings, std::nullopt, mail), c.outcome);
    relay.finish();
    EXPECT_TRUE(relay.data.empty());
  }

  // Addresses are checked before anything connects.
  EXPECT_EQ(CurlSmtpMailer{}.send_message(settings, std::nullopt,
                                          {"not an address", "alice@example.org", "s", "b"}),
            MailOutcome::InvalidSender);
  // The sender is valid here, which leaves the recipient as the reason for the failure.
  EXPECT_EQ(CurlSmtpMailer{}.send_message(settings, std::nullopt,
                                          {"server@example.org", "nobody", "s", "b"}),
            MailOutcome::InvalidRecipient);
}

TEST(SmtpMailer, ARelayTestEndsWithNoopAndEveryFailureIsClassified) {
  const std::string_view password = "relay-secret";
  // "250-" announces a further line and "250 " marks the last one. This answer is what offers the
  // client a PLAIN login.
  const std::string auth_offered = "250-relay\r\n250 AUTH PLAIN\r\n";
  // PLAIN with or without the initial response: the credentials line is answered.
  const std::string credentials =
      encoding::encode_base64(std::string_view("\0relay-user\0relay-secret", 24));
  // The order matters: the full line has to precede the bare "AUTH PLAIN", or credentials sent
  // along with the command would get 334 instead of 235. The last entry answers credentials sent
  // on a line of their own. They are a zero byte, the username, another zero byte and the
  // password, 1 + 10 + 1 + 12 = 24 bytes; the length is given because the text starts with a zero
  // byte.
  const std::vector<std::pair<std::string, std::string>> login_taken{
      {"AUTH PLAIN " + credentials, "235 welcome\r\n"},
      {"AUTH PLAIN", "334 \r\n"},
      {credentials, "235 welcome\r\n"}};
  // Puts the extra reply in front, where it is matched first, and works on a copy so that
  // login_taken stays usable for other cases.
  auto then = [&](std::pair<std::string, std::string> reply) {
    auto replies = login_taken;
    replies.insert(replies.begin(), std::move(reply));
    return replies;
  };
  struct Case {
    std::string name;
    RelayScript script;
    SmtpSecurity security;
    std::optional<std::string> username;
    MailOutcome outcome;
  };
  // Two outcomes are easy to misread. The default EHLO answer offers no STARTTLS, so demanding it
  // fails after a positive reply and counts as Unreachable. A 502 to NOOP comes after the login
  // was taken, so it is Unreachable as well and not a rejected login, although a username is set.
  const std::vector<Case> cases{
      {"a plain relay", {}, SmtpSecurity::None, std::nullopt, MailOutcome::Delivered},
      {"a login the relay takes", {.ehlo = auth_offered, .replies = login_taken},
       SmtpSecurity::None, "relay-user", MailOutcome::Delivered},
      {"STARTTLS demanded but not offered", {}, SmtpSecurity::Starttls, std::nullopt,
       MailOutcome::Unreachable},
      {"the login refused", {.ehlo = auth_offered, .replies = {{"AUTH", "535 bad credentials\r\n"}}},
       SmtpSecurity::None, "relay-user", MailOutcome::AuthenticationRejected},
      {"a permanent refusal without a login", {.greeting = "554 go away\r\n", .replies = {}}, SmtpSecurity::None,
       std::nullopt, MailOutcome::Refused},
      {"a transient refusal without a login", {.greeting = "451 busy\r\n", .replies = {}}, SmtpSecurity::None,
       std::nullopt, MailOutcome::Refused},
      {"a transient refusal with a login", {.ehlo = auth_offered, .replies = {{"AUTH", "451 later\r\n"}}},
       SmtpSecurity::None, "relay-user", MailOutcome::Refused},
      {"NOOP refused after the login", {.ehlo = auth_offered, .replies = then({"NOOP", "502 no\r\n"})},
       SmtpSecurity::None, "relay-user", MailOutcome::Unreachable},
      {"a relay that falls silent after the greeting", {.ehlo = "", .replies = {}}, SmtpSecurity::None,
       std::nullopt, MailOutcome::Unreachable},
  };
  for (const Case& c : cases) {
    ScriptedRelay relay(c.script);
    SmtpTransportSettings settings;
    settings.host = "127.0.0.1";
    settings.port = relay.port;
    settings.transport_security = c.security;
    settings.username = c.username;
    settings.timeout = std::chrono::seconds(1); // the silent relay's wait
    EXPECT_EQ(CurlSmtpMailer{}.test_connection(settings, password), c.outcome) << c.name;
    relay.finish();
    EXPECT_FALSE(relay.received("MAIL")) << c.name; // a test never sends a message
    if (c.outcome == MailOutcome::Delivered) {
      EXPECT_TRUE(relay.received("NOOP")) << c.name;
      // The password is passed in every case, but without a username no login may be tried.
      EXPECT_EQ(relay.received("AUTH"), c.username.has_value()) << c.name;
    }
  }

  // Nothing listens on a port just released.
  std::uint16_t closed_port = 0;
  {
    ScriptedRelay released;
    closed_port = released.port;
    SmtpTransportSettings settings;
    settings.host = "127.0.0.1";
    settings.port = released.port;
    settings.transport_security = SmtpSecurity::None;
    // This connection also gives the relay the one client it waits for, so its destructor can join
    // and close the listener at the end of the block.
    EXPECT_EQ(CurlSmtpMailer{}.test_connection(settings, std::nullopt), MailOutcome::Delivered);
  }
  SmtpTransportSettings settings;
  settings.host = "127.0.0.1";
  settings.port = closed_port;
  settings.transport_security = SmtpSecurity::None;
  settings.timeout = std::chrono::seconds(1);
  EXPECT_EQ(CurlSmtpMailer{}.test_connection(settings, std::nullopt), MailOutcome::Unreachable);
}

} // namespace
} // namespace kestrum
