#include "login/after_login/force_enter_settle.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "async/race.hpp"
#include "async/steady_sleep.hpp"
#include "channels/auto_join_channel.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/share_settle_records.hpp"
#include "shares/runtime/share_session_handle.hpp"
#include "shares/runtime/share_spool.hpp"

namespace kestrum {

namespace {

using SettleClock = ForceEnterSettleSeams::Clock;

void log_settle_timeout() {
  DiagnosticLine("KESTRUM_FORCE_ENTER_DEGRADED share-settle-timeout").emit();
}

// The rule code of a level; none for the Console, which no rule names.
std::optional<ForceEnterLevel> rule_level_of(UserLevel level) noexcept {
  switch (level) {
  case UserLevel::Leech:
    return ForceEnterLevel::Leech;
  case UserLevel::User:
    return ForceEnterLevel::User;
  case UserLevel::Moderator:
    return ForceEnterLevel::Moderator;
  case UserLevel::Admin:
    return ForceEnterLevel::Admin;
  case UserLevel::Elite:
    return ForceEnterLevel::Elite;
  case UserLevel::Console:
    break;
  }
  return std::nullopt;
}

// Waits for the session's share list to settle; answers once the joins may follow.
boost::asio::awaitable<void> await_share_settle(const SettleClock::duration settle,
                                                ForceEnterSettleSeams& seams) {
  for (;;) {
    const std::optional<SettleClock::time_point> deadline = seams.settle_deadline();
    if (!deadline) {
      co_return; // the caller sees the missing deadline too
    }
    const SettleClock::time_point mark = *deadline - settle;
    const SettleClock::time_point now = seams.now();
    if (now >= *deadline) {
      log_settle_timeout();
      if (seams.has_commit_handle()) {
        seams.commit_share_count();
      }
      co_return;
    }
    if (seams.share_settled() || mark > now) {
      // Settled already, or a mark ahead of the clock: look again at the deadline or the
      // mark, as long as the session stays.
      co_await seams.sleep_until(seams.share_settled() ? *deadline : mark);
      if (!seams.session_active()) {
        co_return;
      }
      continue;
    }
    switch (co_await seams.wait_share_activity(*deadline, *deadline)) {
    case ShareActivityWait::Changed:
      continue;
    case ShareActivityWait::Ended:
      co_return;
    case ShareActivityWait::Deadline:
      break;
    }
    const std::optional<SettleClock::time_point> again = seams.settle_deadline();
    if (again != deadline || seams.share_settled()) {
      continue;
    }
    if (!seams.has_commit_handle()) {
      co_return;
    }
    seams.commit_share_count();
    // The count is written after the commit; its wait gets one more settle time, since
    // the deadline itself has already come.
    const ShareCommitWait committed = co_await seams.wait_share_commit(seams.now() + settle);
    if (committed.kind == ShareCommitWait::Kind::TimedOut) {
      log_settle_timeout();
    } else if (committed.kind == ShareCommitWait::Kind::Failed) {
      DiagnosticLine("KESTRUM_FORCE_ENTER_DEGRADED share-count-commit-failed")
          .field("error_id", committed.error_id)
          .emit();
    }
    co_return;
  }
}

boost::asio::awaitable<void> join_forced_channels(const ForceEnterSettings& settings,
                                                  ForceEnterSettleSeams& seams) {
  const std::optional<ForceEnterMember> first = seams.snapshot();
  if (!first || first->level == UserLevel::Console || !settings.enabled || settings.rules.empty()) {
    co_return;
  }
  for (const ForceEnterRule& rule : settings.rules) {
    const std::optional<ForceEnterMember> member = seams.snapshot();
    if (!member) {
      co_return;
    }
    const std::optional<ForceEnterLevel> code = rule_level_of(member->level);
    if (!code) {
      co_return;
    }
    if (std::ranges::find(rule.levels, *code) != rule.levels.end()) {
      std::string nick = member->nick;
      std::string channel = rule.channel_name;
      co_await seams.join(std::move(nick), std::move(channel), JoinOrigin::ForceEnter);
    }
  }
}

// ---- the server's seams ---------------------------------------------------------------

// The registering window of one session: in the registering set with a settle deadline
// and its spool's auto-flush paused, until closed or dropped.
class RegisteringWindow {
public:
  RegisteringWindow(SessionRuntime runtime, SessionHandle session, std::shared_ptr<ShareSpool> spool)
      : runtime_(std::move(runtime)), session_(session), spool_(std::move(spool)) {
    if (runtime_.tracked_sessions) {
      const std::lock_guard lock(runtime_.tracked_sessions->mutex);
      runtime_.tracked_sessions->sessions.insert(session_);
    }
    if (runtime_.settle_deadlines) {
      const std::chrono::milliseconds settle = runtime_.force_enter.read().share_settle_timeout();
      {
        const std::lock_guard lock(runtime_.settle_deadlines->mutex);
        runtime_.settle_deadlines->entries[session_] =
            SettleClock::now() + std::chrono::duration_cast<SettleClock::duration>(settle);
      }
      deadline_.emplace(session_, runtime_.settle_deadlines);
    }
    if (spool_) {
      pause_.emplace(pause_spool_auto_flush(spool_));
    }
  }
  RegisteringWindow(const RegisteringWindow&) = delete;
  RegisteringWindow& operator=(const RegisteringWindow&) = delete;
  ~RegisteringWindow() { (void)close(); }

  [[nodiscard]] const SessionRuntime& runtime() const noexcept { return runtime_; }
  [[nodiscard]] const SessionHandle& session() const noexcept { return session_; }
  [[nodiscard]] const std::shared_ptr<ShareSpool>& spool() const noexcept { return spool_; }

  [[nodiscard]] std::optional<SettleClock::time_point> deadline() const {
    if (!runtime_.settle_deadlines) {
      return std::nullopt;
    }
    const std::lock_guard lock(runtime_.settle_deadlines->mutex);
    const auto found = runtime_.settle_deadlines->entries.find(session_);
    if (found == runtime_.settle_deadlines->entries.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  // Leaves the registering set, ends the deadline and answers the deferred joins; the
  // spool's auto-flush resumes with the pause's end.
  std::vector<std::string> close() {
    std::vector<std::string> deferred;
    if (runtime_.tracked_sessions) {
      const std::lock_guard lock(runtime_.tracked_sessions->mutex);
      runtime_.tracked_sessions->sessions.erase(session_);
    }
    deadline_.reset();
    if (runtime_.deferred_autojoins) {
      const std::lock_guard lock(runtime_.deferred_autojoins->mutex);
      if (const auto found = runtime_.deferred_autojoins->entries.find(session_);
          found != runtime_.deferred_autojoins->entries.end()) {
        deferred = std::move(found->second);
        runtime_.deferred_autojoins->entries.erase(found);
      }
    }
    pause_.reset();
    return deferred;
  }

private:
  SessionRuntime runtime_;
  SessionHandle session_;
  std::shared_ptr<ShareSpool> spool_;
  std::optional<SettleDeadlineGuard> deadline_; // removes the deadline entry when released
  std::optional<ShareSpoolPause> pause_;
};

class ServerSettleSeams final : public ForceEnterSettleSeams {
public:
  ServerSettleSeams(std::shared_ptr<RegisteringWindow> window, std::shared_ptr<std::atomic<bool>> active)
      : window_(std::move(window)), active_(std::move(active)) {}

  SettleClock::time_point now() const override { return SettleClock::now(); }
  std::optional<SettleClock::time_point> settle_deadline() const override { return window_->deadline(); }
  std::vector<std::string> take_deferred_joins() override { return window_->close(); }
  bool session_active() const override {
    return active_ ? active_->load() : registered();
  }
  std::optional<ForceEnterMember> snapshot() const override {
    const SessionRuntime& runtime = window_->runtime();
    if (!runtime.registry) {
      return std::nullopt;
    }
    const std::optional<SessionSnapshot> found = runtime.registry->snapshot_by_session(window_->session());
    if (!found) {
      return std::nullopt;
    }
    return ForceEnterMember{found->identity.name, found->identity.level};
  }
  bool has_commit_handle() const override { return window_->spool() != nullptr; }
  bool share_settled() const override { return settled_; }
  void commit_share_count() override {
    if (window_->spool()) {
      resume_spool_auto_flush(window_->spool());
    }
  }
  void mark_share_settled() override { settled_ = true; }

  boost::asio::awaitable<void> sleep_until(SettleClock::time_point when) override {
    co_await steady_sleep_until(when);
  }

  // The deadline map has no change signal of its own: the wait looks once a second
  // (a session is tracked only for its settle time, and only under force-enter).
  boost::asio::awaitable<ShareActivityWait> wait_share_activity(SettleClock::time_point seen,
                                                                SettleClock::time_point deadline) override {
    constexpr std::chrono::seconds kLook{1};
    for (;;) {
      if (!registered()) {
        co_return ShareActivityWait::Ended;
      }
      if (window_->deadline() != seen) {
        co_return ShareActivityWait::Changed;
      }
      const SettleClock::time_point now = SettleClock::now();
      if (now >= deadline) {
        co_return ShareActivityWait::Deadline;
      }
      co_await sleep_until(std::min(deadline, now + kLook));
    }
  }

  boost::asio::awaitable<ShareCommitWait> wait_share_commit(SettleClock::time_point bound) override {
    using namespace kestrum::race_operators;
    if (!window_->spool()) {
      co_return ShareCommitWait{};
    }
    auto outcome = co_await (wait_spool_settled(window_->spool()) || sleep_until(bound));
    if (outcome.index() == 1) {
      co_return ShareCommitWait{ShareCommitWait::Kind::TimedOut, {}};
    }
    const std::optional<std::string_view> failed = std::get<0>(outcome);
    if (failed) {
      co_return ShareCommitWait{ShareCommitWait::Kind::Failed, std::string(*failed)};
    }
    co_return ShareCommitWait{};
  }

  boost::asio::awaitable<void> join(std::string /*nick*/, std::string channel,
                                    JoinOrigin origin) override {
    AutoJoinRequest request{std::move(channel), window_->session(), origin};
    (void)co_await auto_join_channel(window_->runtime(), std::move(request));
  }

private:
  [[nodiscard]] bool registered() const {
    const SessionRuntime& runtime = window_->runtime();
    return runtime.registry && runtime.registry->snapshot_by_session(window_->session()).has_value();
  }

  std::shared_ptr<RegisteringWindow> window_;
  std::shared_ptr<std::atomic<bool>> active_;
  bool settled_ = false;
};

} // namespace

boost::asio::awaitable<void> run_force_enter_settle(ForceEnterSettings settings,
                                                    ForceEnterSettleSeams& seams) {
  const auto settle =
      std::chrono::duration_cast<SettleClock::duration>(settings.share_settle_timeout());
  if (!seams.settle_deadline()) {
    (void)seams.take_deferred_joins();
    seams.mark_share_settled();
    co_return;
  }
  co_await await_share_settle(settle, seams);
  std::vector<std::string> deferred = seams.take_deferred_joins();
  if (!seams.session_active()) {
    seams.mark_share_settled();
    co_return;
  }
  co_await join_forced_channels(settings, seams);
  if (!deferred.empty() && seams.snapshot()) {
    for (std::string& channel : deferred) {
      const std::optional<ForceEnterMember> member = seams.snapshot();
      if (!member) {
        break;
      }
      std::string nick = member->nick;
      co_await seams.join(std::move(nick), std::move(channel), JoinOrigin::Client);
    }
  }
  seams.mark_share_settled();
}

namespace {
// The task owns its seams (and with them the registering window) until it ends.
boost::asio::awaitable<void> run_settle_task(ForceEnterSettings settings,
                                             std::shared_ptr<ForceEnterSettleSeams> seams) {
  co_await run_force_enter_settle(std::move(settings), *seams);
}
} // namespace

std::unique_ptr<ForceEnterSettleSeams>
make_force_enter_settle_seams(SessionRuntime runtime, SessionHandle session,
                              std::shared_ptr<std::atomic<bool>> active,
                              std::shared_ptr<ShareSpool> spool) {
  auto window = std::make_shared<RegisteringWindow>(std::move(runtime), session, std::move(spool));
  return std::make_unique<ServerSettleSeams>(std::move(window), std::move(active));
}

std::optional<SessionTaskBody>
start_force_enter_settle(const SessionRuntime& runtime, SessionHandle session, UserLevel level,
                         std::shared_ptr<std::atomic<bool>> active,
                         const ShareSessionHandle* share) {
  const ForceEnterSettings settings = runtime.force_enter.read();
  if (!settings.enabled || settings.rules.empty() || level == UserLevel::Console) {
    return std::nullopt;
  }
  std::shared_ptr<ForceEnterSettleSeams> seams = make_force_enter_settle_seams(
      runtime, session, std::move(active), share != nullptr ? share->spool() : nullptr);
  return SessionTaskBody([seams = std::move(seams), settings](SessionRuntime, SessionHandle) {
    return run_settle_task(settings, seams);
  });
}

} // namespace kestrum
