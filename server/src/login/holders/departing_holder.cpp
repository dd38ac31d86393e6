/*
 * Looks up the name's holder, puts a check in its outbox and turns the first of three events into
 * the verdict: the answer, the timer or the new connection closing. Left needs a sign that the
 * session has gone; a full queue or silence gives Stays.
 */
#include "login/holders/departing_holder.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/race.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

using namespace kestrum::race_operators;

boost::asio::awaitable<HolderDeparture>
await_departing_holder(const SessionRuntime& runtime, std::string_view nickname,
                       const GhostReclaimLogin& login) {
  if (!runtime.registry) {
    co_return HolderDeparture::Stays;
  }
  const std::optional<SessionSnapshot> holder =
      runtime.registry->snapshot_by_username(nick_key(nickname));
  if (!holder) {
    co_return HolderDeparture::Left;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [answer_sender, answer] = make_one_shot<bool>(executor);
  OutboxMessage check;
  check.kind = OutboxMessage::Kind::ConnectionCheck;
  check.set_signal(std::make_shared<OneShotSender<bool>>(std::move(answer_sender)));
  switch (try_send_within_byte_budget(holder->outbox, std::move(check)).status) {
  case OutboxSendStatus::Sent: break;
  // A full outbox tells nothing about the client's socket, so the holder is taken to be present
  // and no wait starts.
  case OutboxSendStatus::Full: co_return HolderDeparture::Stays;
  // Its session no longer takes messages: it has ended.
  case OutboxSendStatus::Closed: co_return HolderDeparture::Left;
  }

  const auto now = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(
      executor, ghost_probe_wait(now, login.deadline, runtime.ghost_probe_timeout_ms));
  auto result = co_await (answer.wait() || timer.async_wait(boost::asio::use_awaitable) ||
                          login.connection.wait_closed());
  // The index follows the operand order of the race: 0 the answer, 1 the timer, 2 the new
  // connection closing. Reordering the operands means reordering these cases.
  switch (result.index()) {
  case 0:
    // An answer says the connection is open; none comes from a session that has ended.
    co_return std::get<0>(result).has_value() ? HolderDeparture::Stays : HolderDeparture::Left;
  case 1: co_return HolderDeparture::Stays;
  default: co_return HolderDeparture::NewConnectionClosed;
  }
}

} // namespace kestrum
