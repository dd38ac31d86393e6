/*
 * Sorts a received frame into one decision and leaves acting on it to the caller. No state is held
 * here: read_link_reply learns the progress of the attempt from its LinkReplyContext, so the
 * caller has to set challenged and on_tls before it passes the next frame. screen_link_login does
 * the same for the first frame on the accepting side and hands back the parsed login along with
 * its verdict.
 */
#include "links/connect/link_login_steps.hpp"

#include <algorithm>
#include <utility>

#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Each optional part starts empty; the caller then fills the one that belongs to the kind.
LinkReplyStep reply_step(LinkReplyKind kind) {
  return LinkReplyStep{kind, std::nullopt, {}, {}, std::nullopt};
}

LinkReplyStep rejected(LinkRejectionCode code) {
  LinkReplyStep step = reply_step(LinkReplyKind::Rejected);
  step.rejection = code;
  return step;
}

bool one_digit(std::string_view signal, char low, char high) {
  return signal.size() == 1 && signal[0] >= low && signal[0] <= high;
}

// A challenge or a login reply on plain TCP: refused where this side needs TLS.
std::optional<LinkRejectionCode> plain_refusal(const LinkReplyContext& context) {
  // TLS lifts both refusals below. On plain TCP the pin is tested first, so a pinned peer gets
  // TlsRequired even while backups are exchanged; without a pin, TLS being enabled refuses nothing
  // by itself.
  if (context.on_tls) {
    return std::nullopt;
  }
  if (context.tls_enabled && context.pinned) {
    return LinkRejectionCode::TlsRequired;
  }
  if (context.backup_exchange_enabled) {
    return LinkRejectionCode::LegacyRefusedVwb;
  }
  return std::nullopt;
}

} // namespace

LinkReplyStep read_link_reply(const LinkReplyContext& context, const LinkFrame& received) {
  // Owns the frame of an opened bundle. `frame` and `payload` point into it, so it is declared out
  // here to live until the function returns.
  std::optional<std::vector<LinkFrame>> opened;
  const LinkFrame* frame = &received;
  if (received.message_type == wire(MessageType::LinkCompressedBundle)) {
    opened = decode_compressed_bundle(received.payload.view(), context.max_payload);
    // An inner bundle is refused, which keeps the unpacking one level deep.
    if (!opened || opened->size() != 1 ||
        opened->front().message_type == wire(MessageType::LinkCompressedBundle)) {
      return reply_step(LinkReplyKind::Failed);
    }
    frame = &opened->front();
  }
  const std::string_view payload = frame->payload.view();

  // While TLS is off this condition is false and the signal runs through to the Failed at the end.
  if (frame->message_type == wire(MessageType::LinkTlsSignal) && context.tls_enabled) {
    // The signal is valid only as an opening move: after a challenge was answered, or once the
    // stream is TLS, it is malformed.
    if (context.challenged || context.on_tls) {
      return rejected(LinkRejectionCode::SignalMalformed);
    }
    if (payload == "5") {
      return reply_step(LinkReplyKind::MoveToTls);
    }
    // "3" is refused as legacy; "7", "35" and an empty payload are malformed.
    return rejected(one_digit(payload, '1', '4') ? LinkRejectionCode::LegacyKestrumRefused
                                                 : LinkRejectionCode::SignalMalformed);
  }

  if (frame->message_type == wire(MessageType::LinkChallenge)) {
    // Comes before the challenge is read, so no password digest is offered on a plain stream that
    // this side refuses.
    if (const auto refused = plain_refusal(context)) {
      return rejected(*refused);
    }
    // One challenge per attempt: a peer asking twice is not a peer to link with.
    if (context.challenged) {
      return reply_step(LinkReplyKind::Failed);
    }
    std::optional<std::string> challenge = parse_link_challenge(*frame);
    if (!challenge) {
      return reply_step(LinkReplyKind::Failed);
    }
    LinkReplyStep step = reply_step(LinkReplyKind::AnswerChallenge);
    step.challenge = std::move(*challenge);
    return step;
  }

  // No transport check here: the peer's refusal is reported whether the stream is plain or TLS.
  if (frame->message_type == wire(MessageType::LoginError)) {
    LinkReplyStep step = reply_step(LinkReplyKind::Refused);
    step.reason = encoding::decode_cp932_lossy(payload);
    return step;
  }

  if (frame->message_type == wire(MessageType::ServerLinkLoginReply)) {
    if (const auto refused = plain_refusal(context)) {
      return rejected(*refused);
    }
    std::optional<LinkIdentity> reply = parse_link_login_reply(*frame, false);
    if (!reply) {
      return reply_step(LinkReplyKind::Failed);
    }
    // Both names are lowered, so "Admin" and "ADMIN" collide. The reply is handed over in either
    // case, which lets the caller name the peer.
    const bool duplicate = encoding::unicode_lowercase(reply->console_name) ==
                           encoding::unicode_lowercase(context.local_console);
    LinkReplyStep step = reply_step(duplicate ? LinkReplyKind::DuplicateConsole : LinkReplyKind::Accepted);
    step.reply = std::move(reply);
    return step;
  }

  return reply_step(LinkReplyKind::Failed);
}

std::optional<std::uint8_t> parse_network_build(std::string_view word) noexcept {
  // The whole word is compared instead of being read as a number, so "018" or "18 " gives none.
  if (word == "18") {
    return 18;
  }
  if (word == "19") {
    return 19;
  }
  return std::nullopt;
}

LinkLoginScreen screen_link_login(const LinkFrame& first, std::int32_t own_server_id,
                                  std::string_view own_console) {
  LinkLoginScreen screen;
  screen.login = parse_link_login(first, false);
  if (!screen.login) {
    return screen;
  }
  const LinkLogin& login = *screen.login;
  // A peer that asked for TLS is not sent a refusal text, except for an unsupported build, which
  // sets this to true again below.
  screen.send_text = !login.tls_request.has_value();
  screen.build = parse_network_build(login.network_build);
  if (!screen.build) {
    screen.verdict = LinkLoginVerdict::UnsupportedBuild;
    screen.send_text = true;
    return screen;
  }
  // Tested ahead of the names: a login with both this server's id and its console name gets
  // OwnServerId.
  if (login.server_id == own_server_id) {
    screen.verdict = LinkLoginVerdict::OwnServerId;
    return screen;
  }
  // Lowered once and reused for each name of the peer's network; those are searched only when the
  // peer's own console name differs.
  const std::string own = encoding::unicode_lowercase(own_console);
  const bool duplicate = encoding::unicode_lowercase(login.console_name) == own ||
                         std::ranges::any_of(login.names, [&own](const std::string& name) {
                           return encoding::unicode_lowercase(name) == own;
                         });
  screen.verdict = duplicate ? LinkLoginVerdict::DuplicateConsole : LinkLoginVerdict::Passed;
  return screen;
}

} // namespace kestrum
