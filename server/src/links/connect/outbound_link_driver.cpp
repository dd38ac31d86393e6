/*
 * Dials one configured peer and takes the login to a single outcome, without running the link.
 * drive_server_link races two stages against the stop watch: the dial, then exchange_link_login,
 * which owns the socket from then on. The exchange sends the opening frames and loops over the
 * replies: read_link_reply judges each frame by the state reached so far, and the loop carries out
 * the step it names. Outcomes return by value, while topology events leave through the target's
 * publisher. The registry is locked only to gather the ids and names to announce, never across a
 * wait.
 */
#include "links/connect/outbound_link_driver.hpp"

#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/link_text_formatting.hpp"
#include "platform/socket_keepalive.hpp"
#include "protocol/frames/message_type.hpp"
#include "transport/outbound_dial.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kOutboundDirection = "outbound";

OutboundLinkOutcome driver_end(OutboundLinkResult result) { return OutboundLinkOutcome{result, {}, {}}; }

void publish_driver_event(const OutboundLinkTarget& target, std::uint8_t kind, std::string reason = {},
             std::string console = {}) {
  if (target.publish) {
    LinkTopologyEvent event;
    event.kind = kind;
    event.host = target.host;
    event.reason = std::move(reason);
    event.console = std::move(console);
    target.publish(std::move(event));
  }
}

// The server ids and console names this server's side of the network announces.
void collect_network(const OutboundLinkTarget& target, std::vector<std::int32_t>& ids,
                     std::vector<std::string>& names) {
  if (!target.registry) {
    return;
  }
  // One lock covers both loops, so the ids and the names come from the same state of the topology.
  // They are copied out because the guard ends with this function, before the login is written.
  auto guard = target.registry->lock();
  for (const auto& [id, name] : guard->topology().ids_to_names()) {
    ids.push_back(id);
  }
  for (const auto& [name, route] : guard->topology().login_name_routes()) {
    names.push_back(name);
  }
}

std::optional<protocol::SharedBytes> encode_for_dial(std::uint16_t type, std::string_view payload,
                                            std::size_t limit) {
  return encode_new_link_frame(type, protocol::SharedBytes::copy_of(payload), limit, true);
}

std::optional<protocol::SharedBytes> encode_for_dial(const LinkFrame& frame, std::size_t limit) {
  auto bytes = encode_link_frame(frame, limit, true);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Whether the operation this coroutine runs in was cancelled: a failure seen after that
// is the cancellation's, not the peer's, and is not reported as the peer's fault.
asio::awaitable<bool> cancelled_here() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The login exchange on a connected socket: the opening frames, then the peer's replies
// up to the login reply. It runs raced against the stop watch, which cancels it in any
// wait; the socket and everything else it holds go with it.
asio::awaitable<OutboundLinkOutcome> exchange_link_login(OutboundLinkTarget target, tcp::socket socket) {
  // A function rather than a fixed time, so that each wait gets a fresh limit: with 30 seconds, a
  // reply that comes after 20 leaves the next write or read a full 30 again.
  const auto deadline = [&target] { return std::chrono::steady_clock::now() + target.time_limit; };
  // The smaller value is taken as a size_t before the cast; casting the frame limit first would
  // turn 70000 into 4464.
  const std::uint16_t max_payload = static_cast<std::uint16_t>(
      std::min<std::size_t>(target.frame_limit, protocol::kWireMaxPayload));

  // Opening frames: the hello and the login, both within one time limit.
  std::vector<std::int32_t> ids;
  std::vector<std::string> names;
  collect_network(target, ids, names);
  auto login = build_link_login(target.local_host, target.local_port, target.local, ids, names, false,
                                target.network_build_19, target.tls.enabled);
  // Both opening frames are encoded before anything is written, so a login that cannot be built or
  // encoded ends the attempt with nothing sent.
  auto hello_bytes =
      encode_for_dial(wire(MessageType::LegacyLinkPreamble), "00", target.frame_limit);
  auto login_bytes = login ? encode_for_dial(*login, target.frame_limit) : std::nullopt;
  if (!hello_bytes || !login_bytes) {
    co_return driver_end(OutboundLinkResult::Failed);
  }
  // The stream owns the connection from here on, so each early return below closes it by dropping
  // the last reference.
  std::shared_ptr<LinkStream> stream = std::make_shared<PlainLinkStream>(std::move(socket));
  {
    auto written = co_await write_two_within(*stream, std::move(*hello_bytes),
                                             std::move(*login_bytes), deadline());
    if (!written || *written) {
      co_return driver_end(OutboundLinkResult::Failed);
    }
  }
  // The build 18 retry dials with announce off, so one attempt reports its login as sent only
  // once.
  if (target.announce) {
    publish_driver_event(target, link_topology_kind::LoginSent);
  }

  bool challenged = false;
  bool on_tls = false;
  const auto reject = [&target](LinkRejectionCode code) {
    log_link_rejection(code, kOutboundDirection, target.host, target.port);
    return driver_end(OutboundLinkResult::Failed);
  };

  for (;;) {
    auto read = co_await read_link_frame_within(*stream, max_payload, true, deadline());
    if (!read || !*read) {
      // How far the login came: a peer that closes after this side answered its
      // challenge refused the password; one that closes before asking for it does not
      // list this server (or refused it otherwise, as its own line says).
      OutboundLinkOutcome unanswered = driver_end(OutboundLinkResult::NoReply);
      unanswered.reason = challenged ? "after-password" : "before-password";
      co_return unanswered;
    }
    const LinkReplyContext context{target.tls.enabled, target.pin.has_value(), target.backup_exchange_enabled,
                                   challenged,         on_tls,                 max_payload,
                                   target.local.console_name};
    LinkReplyStep step = read_link_reply(context, **read);
    switch (step.kind) {
    case LinkReplyKind::Failed:
      co_return driver_end(OutboundLinkResult::Failed);
    case LinkReplyKind::Rejected:
      co_return reject(*step.rejection);

    case LinkReplyKind::MoveToTls: {
      auto answer = encode_for_dial(wire(MessageType::LinkTlsSignal), "5", target.frame_limit);
      if (!answer) {
        co_return driver_end(OutboundLinkResult::Failed);
      }
      auto written = co_await write_frame_within(*stream, std::move(*answer), deadline());
      if (!written || *written) {
        co_return driver_end(OutboundLinkResult::Failed);
      }
      auto certificate = current_link_certificate(target.tls.certificates);
      if (!certificate) {
        co_return reject(LinkRejectionCode::CertificateUnavailable);
      }
      // The cast holds only while the stream is still the plain one made above, so read_link_reply
      // must not ask for a TLS move once on_tls is set.
      auto* plain = static_cast<PlainLinkStream*>(stream.get());
      auto secured = co_await LinkTlsFactory::handshake(std::move(plain->socket()),
                                                        LinkTlsRole::Client, std::move(certificate),
                                                        target.host, deadline());
      // The plain stream has given up its socket and must not be used again; the stream stays null
      // until the secured one replaces it below.
      stream.reset();
      if (!secured) {
        if (co_await cancelled_here()) {
          co_return driver_end(OutboundLinkResult::Stopped); // the stop won; no line for the peer
        }
        co_return reject(LinkRejectionCode::HandshakeFailed);
      }
      // The certificate is checked before the secured stream is taken into use, so no later login
      // frame, the password answer included, goes over TLS to a peer whose certificate was
      // refused.
      if (const auto refused =
              verify_link_peer_certificate((*secured)->native_handle(), target.pin, target.host)) {
        co_return reject(*refused);
      }
      log_link_tls_established(kOutboundDirection, target.host, target.port);
      stream = std::move(*secured);
      on_tls = true;
      continue;
    }

    case LinkReplyKind::AnswerChallenge: {
      // Set before the answer is sent: from now on a silent peer is reported as after-password,
      // and a refusal no longer leads to the build 18 retry.
      challenged = true;
      std::string password = encode_link_password(target.password.view());
      std::string digest = answer_link_challenge(step.challenge, password);
      // The encoded password is needed only for the digest and is wiped at once. The digest goes
      // the same way below, after encode_for_dial has copied it into the frame; an empty digest
      // ends the attempt.
      wipe_secret(password);
      auto answer = digest.empty() ? std::nullopt
                                   : encode_for_dial(wire(MessageType::LinkChallengeReply), digest,
                                                     target.frame_limit);
      wipe_secret(digest);
      if (!answer) {
        co_return driver_end(OutboundLinkResult::Failed);
      }
      auto written = co_await write_frame_within(*stream, std::move(*answer), deadline());
      if (!written || *written) {
        co_return driver_end(OutboundLinkResult::Failed);
      }
      continue;
    }

    case LinkReplyKind::Refused: {
      std::string reason = link_log_text(step.reason, false);
      DiagnosticLine("KESTRUM_SERVER_LINK_REFUSED")
          .field("host", link_log_text(target.host, true))
          .field("port", target.port)
          .field("network_build", target.network_build_19 ? "19" : "18")
          .field("reason", reason)
          .emit();
      // A refusal after the challenge is published here and ends as Failed, so run_link_attempt
      // does not dial again with build 18. An earlier one goes up as Refused with its text, and
      // nothing is published yet, because the retry may still succeed.
      if (challenged) {
        publish_driver_event(target, link_topology_kind::Refused, std::move(reason));
        co_return driver_end(OutboundLinkResult::Failed);
      }
      co_return OutboundLinkOutcome{OutboundLinkResult::Refused, std::move(reason), {}};
    }

    case LinkReplyKind::DuplicateConsole:
      publish_driver_event(target, link_topology_kind::DuplicateConsole, {},
                           link_log_text(step.reply->console_name, false));
      DiagnosticLine("KESTRUM_SERVER_LINK_REJECTED")
          .field("error_id", "duplicate-console")
          .field("direction", kOutboundDirection)
          .field("host", link_log_text(target.host, true))
          .field("port", target.port)
          .emit();
      co_return driver_end(OutboundLinkResult::Failed);

    case LinkReplyKind::Accepted: {
      // "Linked to" waits for the link itself (admitted_link.hpp): the syncs may still fail.
      EstablishedOutboundLink link{std::move(stream), encoding::ascii_lowercase(target.host),
                                   std::move(*step.reply), target.port, on_tls};
      co_return OutboundLinkOutcome{OutboundLinkResult::Established, {}, std::move(link)};
    }
    }
    // Reached only for a kind outside the cases above, since each of them returns or continues.
    co_return driver_end(OutboundLinkResult::Failed);
  }
}

} // namespace

// Runs the dial and then the login, each raced against the stop watch. A stop gives Stopped
// whichever stage it meets; a failed or late dial publishes ConnectFailed and gives Failed, and
// otherwise the outcome is the one the exchange reached.
asio::awaitable<OutboundLinkOutcome> drive_server_link(OutboundLinkTarget target) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = [&target] { return std::chrono::steady_clock::now() + target.time_limit; };

  // The stop watch ends the attempt in every step before the outcome: while connecting,
  // and while the exchange waits for a write, a reply or the TLS handshake.
  std::optional<WatchSubscription<bool>> stop = std::move(target.stop);
  // Ends when the watch changes or its sender goes. Without a watch it waits on a timer that never
  // expires, so the race is left to the other operands and this one ends by cancellation. The
  // watch was moved out of the target first, because the exchange takes the target over while this
  // wait still uses the watch.
  auto stop_wait = [&stop]() -> asio::awaitable<void> {
    if (stop) {
      (void)co_await stop->changed();
    } else {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };

  // Connecting: the stop watch first, then the dial, then the time limit.
  std::optional<tcp::socket> socket;
  std::string dial_error;
  {
    auto dial = [&target, &socket, &dial_error]() -> asio::awaitable<void> {
      auto connected = co_await dial_outbound(*target.pool, target.dial_address, target.port);
      if (connected) {
        socket.emplace(std::move(*connected));
      } else {
        dial_error = error_text(connected.error());
      }
    };
    asio::steady_timer timer(executor, deadline());
    auto sleep = [&timer]() -> asio::awaitable<void> {
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    const auto raced = co_await (stop_wait() || dial() || sleep());
    if (raced.index() == 0) {
      co_return driver_end(OutboundLinkResult::Stopped);
    }
    if (raced.index() == 2) {
      dial_error = boost::system::error_code(asio::error::timed_out).message();
    }
    // The socket decides, not the index, so a refused dial and an expired limit take the same
    // path, each with its own text in dial_error.
    if (!socket) {
      publish_driver_event(target, link_topology_kind::ConnectFailed, dial_error);
      co_return driver_end(OutboundLinkResult::Failed);
    }
  }
  if (const std::error_code error = set_socket_keepalive(
          socket->native_handle(), target.keepalive_idle_secs, target.keepalive_interval_secs)) {
    DiagnosticLine("KESTRUM_LINK_KEEPALIVE_DEGRADED").field("error", error.message()).emit();
  }

  // The exchange owns the socket; when the stop wins, cancelling the exchange closes it.
  auto exchange = exchange_link_login(std::move(target), std::move(*socket));
  // The exchange now owns target and the socket, so nothing from here on may read them, nor call
  // deadline, which reads target.
  auto raced = co_await (stop_wait() || std::move(exchange));
  if (raced.index() == 0) {
    co_return driver_end(OutboundLinkResult::Stopped);
  }
  co_return std::move(std::get<1>(raced));
}

} // namespace kestrum
