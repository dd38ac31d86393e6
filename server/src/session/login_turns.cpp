/*
 * Bounds the logins under way with a count of free turns and a doubly linked line of waiting
 * tickets. A ticket gets a turn at once or joins the line; a returned turn goes to the first
 * ticket, whose next take collects it. A Waiting ticket is linked, while a Handed one is already
 * unlinked but owns a turn, so leaving undoes whichever of the two applies.
 */
#include "session/login_turns.hpp"

#include <utility>

#include "async/wake_bell.hpp"

namespace kestrum {

void LoginTurns::enqueue(LoginTurnTicket& ticket) noexcept {
  ticket.previous_ = last_;
  ticket.next_ = nullptr;
  if (last_ != nullptr) {
    last_->next_ = &ticket;
  } else {
    first_ = &ticket;
  }
  last_ = &ticket;
}

// A missing neighbour marks an end of the line, so first_ or last_ is changed instead. The ticket
// must be in the line: one that is not has no neighbours either, and unlinking it would empty the
// line for everyone.
void LoginTurns::unlink(LoginTurnTicket& ticket) noexcept {
  (ticket.previous_ != nullptr ? ticket.previous_->next_ : first_) = ticket.next_;
  (ticket.next_ != nullptr ? ticket.next_->previous_ : last_) = ticket.previous_;
  ticket.next_ = nullptr;
  ticket.previous_ = nullptr;
}

void LoginTurns::give_back() noexcept {
  if (first_ == nullptr) {
    ++free_;
    return;
  }
  // The turn passes to the first in line without ever counting as free, so that a
  // login that comes before that one wakes cannot slip in ahead of it.
  LoginTurnTicket& next = *first_;
  unlink(next);
  next.state_ = LoginTurnTicket::State::Handed;
  next.bell_->ring();
}

const std::shared_ptr<LoginTurns>& this_thread_login_turns() {
  thread_local const std::shared_ptr<LoginTurns> turns = std::make_shared<LoginTurns>(kLoginTurnsPerLoop);
  return turns;
}

void LoginTurn::give_back() noexcept {
  if (const std::shared_ptr<LoginTurns> turns = std::exchange(turns_, nullptr)) {
    turns->give_back();
  }
}

LoginTurn LoginTurnTicket::take(const std::shared_ptr<LoginTurns>& turns, WakeBell& bell) {
  switch (state_) {
  // The turn was never counted as free, so free_ is not lowered here.
  case State::Handed:
    state_ = State::None;
    return LoginTurn(std::exchange(turns_, nullptr));
  case State::Waiting:
    return LoginTurn();
  case State::None:
    break;
  }
  if (LoginTurn turn = try_take(turns)) {
    return turn;
  }
  turns_ = turns;
  bell_ = &bell;
  state_ = State::Waiting;
  turns->enqueue(*this);
  return LoginTurn();
}

LoginTurn LoginTurnTicket::try_take(const std::shared_ptr<LoginTurns>& turns) {
  if (turns->first_ != nullptr || turns->free_ == 0) {
    return LoginTurn();
  }
  --turns->free_;
  return LoginTurn(turns);
}

void LoginTurnTicket::leave() noexcept {
  const State was = std::exchange(state_, State::None);
  const std::shared_ptr<LoginTurns> turns = std::exchange(turns_, nullptr);
  if (was == State::Waiting) {
    turns->unlink(*this);
  } else if (was == State::Handed) {
    turns->give_back();
  }
}

} // namespace kestrum
