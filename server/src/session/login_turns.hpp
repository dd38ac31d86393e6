#pragma once

// LoginTurns: how many of a loop's sessions may have a login under way at once.
//
// A login takes some kilobytes of its own while it runs (its request, the event's task and
// the admission's coroutine frames, the account read, the answer's channel) and gives
// them back once its outcome has come. A crowd of clients whose first frames all arrive
// together (a restart, a network coming back) would otherwise start every login before
// the first outcome comes back, and the loop's heap would grow by the whole crowd's
// share of that memory: pages touched for the first time, each a page fault, more or
// fewer of them from one crowd to the next as the loop and the pool that answers the
// account reads happen to take turns. With at most kLoginTurnsPerLoop logins under way,
// the later ones wait, in the order they came, for an earlier one to be answered, and
// the memory logins take stays that of kLoginTurnsPerLoop of them. The bound is far above
// what the pool answers between two of the loop's turns, so a crowd is served as fast.
//
// A connection whose first frame is a login takes its turn before its session is made
// (session_connection.cpp), so that a connection that waits holds only its socket and
// that frame, and its session is made and logs in at one go once the turn is there; a
// session whose login comes later takes it in its driver. The turn (LoginTurn) is given
// back when the login's outcome arrives or the session ends, whichever comes first, and
// goes straight to the first ticket waiting (LoginTurnTicket), whose bell is rung: a
// login that waits is never passed by one that came later.
//
// Thread-safety: none. Each thread has its own turns (this_thread_login_turns); turns and
// tickets are taken, waited on and given back on the thread of their connection's loop,
// where a connection stays for its whole life. Turns and tickets keep their turns alive:
// a session's frame destroyed after its loop's thread has ended (the server's shutdown)
// still finds them.

#include <cstddef>
#include <memory>

namespace kestrum {

class WakeBell;

// What a loop lets run at once: a few hundred logins' memory (about a MiB), and many
// times the logins a loop submits while one account read is answered.
inline constexpr std::size_t kLoginTurnsPerLoop = 256;

class LoginTurnTicket;

class LoginTurns {
public:
  explicit LoginTurns(std::size_t turns) noexcept : free_(turns) {}
  LoginTurns(const LoginTurns&) = delete;
  LoginTurns& operator=(const LoginTurns&) = delete;

private:
  friend class LoginTurn;
  friend class LoginTurnTicket;

  void enqueue(LoginTurnTicket& ticket) noexcept;
  void unlink(LoginTurnTicket& ticket) noexcept;
  void give_back() noexcept;

  std::size_t free_;
  LoginTurnTicket* first_ = nullptr;
  LoginTurnTicket* last_ = nullptr;
};

// The calling thread's turns, of kLoginTurnsPerLoop, made at its first call.
[[nodiscard]] const std::shared_ptr<LoginTurns>& this_thread_login_turns();

// One turn held, or none (default, and once moved from or given back); given back when
// destroyed.
class LoginTurn {
public:
  LoginTurn() = default;
  LoginTurn(LoginTurn&& other) noexcept = default;
  LoginTurn& operator=(LoginTurn&& other) noexcept {
    if (this != &other) {
      give_back();
      turns_ = std::move(other.turns_);
    }
    return *this;
  }
  ~LoginTurn() { give_back(); }

  [[nodiscard]] explicit operator bool() const noexcept { return turns_ != nullptr; }
  // Gives the turn back to its turns (to the first ticket waiting); nothing without one.
  void give_back() noexcept;

private:
  friend class LoginTurnTicket;
  explicit LoginTurn(std::shared_ptr<LoginTurns> turns) noexcept : turns_(std::move(turns)) {}

  std::shared_ptr<LoginTurns> turns_;
};

// A place in the line for a turn. Neither copied nor moved (the line holds its address).
// Destroyed, it leaves the line, or gives back a turn that was handed to it and that
// take() has not passed on.
class LoginTurnTicket {
public:
  LoginTurnTicket() = default;
  LoginTurnTicket(const LoginTurnTicket&) = delete;
  LoginTurnTicket& operator=(const LoginTurnTicket&) = delete;
  ~LoginTurnTicket() { leave(); }

  // A turn of `turns`: at once when one is free and nobody waits, or the one handed to
  // this ticket since; otherwise none, the ticket waits in line (joining it at the first
  // call) and `bell` is rung when a turn is handed to it: then call again. Every call
  // names the same turns and bell until a turn is returned or the ticket leaves.
  [[nodiscard]] LoginTurn take(const std::shared_ptr<LoginTurns>& turns, WakeBell& bell);
  // A turn of `turns` when one is free and nobody waits; none otherwise (and nothing
  // waits): a ticket is needed only once this finds none.
  [[nodiscard]] static LoginTurn try_take(const std::shared_ptr<LoginTurns>& turns);
  // Leaves the line, or gives back the turn handed to the ticket; nothing otherwise.
  void leave() noexcept;

private:
  friend class LoginTurns;
  enum class State : unsigned char { None, Waiting, Handed };

  State state_ = State::None;
  std::shared_ptr<LoginTurns> turns_; // while waiting or handed a turn
  WakeBell* bell_ = nullptr;
  LoginTurnTicket* next_ = nullptr;
  LoginTurnTicket* previous_ = nullptr;
};

} // namespace kestrum
