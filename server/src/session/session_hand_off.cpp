/*
 * Steps of a logged-in session that wait on work done elsewhere and answer with a SessionStep. One
 * sends an event carrying the sending half of a one-shot, then writes the blocks that come back;
 * the other holds a frame until earlier share batches are finished. Both wait through helpers that
 * can return a close code, which is passed on unchanged.
 */
#include "session/session_hand_off.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/one_shot.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_waits.hpp"
#include "shares/runtime/share_session.hpp"

namespace kestrum {
namespace {

// Hands `event` over with a fresh one-shot reply (filled in here with the peer address
// and the text-encoding flag) and waits for the answer.
boost::asio::awaitable<std::expected<SessionReplyBlocks, SessionStep>>
hand_off_event(OpenNapSession& session, SessionEvent event) {
  auto [reply_sender, reply] = make_one_shot<SessionReplyBlocks>();
  // The sender travels inside the event and `reply` stays here, so the event must be complete
  // before it is moved into the exchange.
  fill_session_event(session, event, std::move(reply_sender));
  const ServingOptions options;
  co_return co_await exchange_while_serving(session, std::move(event), reply, options, options);
}

} // namespace

boost::asio::awaitable<SessionStep> hand_off_repeated_login(OpenNapSession& session) {
  SessionEvent event(SessionEventKind::AlreadyLoggedIn, std::monostate{});
  std::expected<SessionReplyBlocks, SessionStep> answer =
      co_await hand_off_event(session, std::move(event));
  if (!answer) {
    co_return answer.error();
  }
  const SessionStep written = co_await write_reply_blocks(session, *answer);
  // A failed write's own code wins: a reset connection ends as PeerClosed, not as SecondLogin.
  if (written != SessionStep::Continue) {
    co_return written;
  }
  co_return close_code(SessionError::rejected(ProtocolRejection::SecondLogin));
}

boost::asio::awaitable<SessionStep>
wait_for_own_share_batches(OpenNapSession& session, const protocol::Frame& frame) {
  // The order matters: `identity` is tested before its name is read.
  if (session.share_session && session.identity &&
      is_self_browse(frame, session.identity->name)) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::awaitable<void> finished =
        session.share_session->wait_until_batches_finished(executor);
    co_return co_await serve_while(session, std::move(finished));
  }
  co_return SessionStep::Continue;
}

} // namespace kestrum
