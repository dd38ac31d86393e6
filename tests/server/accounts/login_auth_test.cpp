#include "accounts/login_auth.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <argon2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using AccountErrorKind = AccountStoreError::Kind;
using namespace std::chrono_literals;

// Jobs that hold until the test opens the gate, counting how many are inside at once.
class Gate {
public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++running_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (up to a few seconds) until `count` jobs are inside.
  bool wait_for_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return running_ >= count; });
  }
  int running() const {
    const std::lock_guard lock(mutex_);
    return running_;
  }
  int peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int peak_ = 0;
};

// An io_context served by its own thread, so the test thread can watch and steer jobs.
class BackgroundIo {
public:
  BackgroundIo() : thread_([this] { io_.run(); }) {}
  ~BackgroundIo() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Runs `action` when the scope ends: tests open their gates this way even when an
// assertion ends them early, so that no job stays blocked and every thread can be joined.
class AtExit {
public:
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { action_(); }

private:
  std::function<void()> action_;
};

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

LoginAuthority make_authority(BlockingPool& pool, Database database, std::uint64_t password_permits,
                              std::uint64_t database_permits) {
  LoginAuthorityOptions options;
  options.database_job_permits = database_permits;
  auto authority =
      LoginAuthority::create(pool, std::move(database), password_permits, std::move(options));
  if (!authority) {
    throw std::runtime_error(std::string(error_text(authority.error())));
  }
  return std::move(*authority);
}

Database unused_database() {
  return Database::without_migration("unused.sqlite");
}

// The credential step's outcome cannot be built empty, which spawning a coroutine asks
// for; the tests await it through this optional.
asio::awaitable<std::optional<std::expected<LoginCheckOutcome, LoginAuthorityError>>>
optional_outcome(LoginStep<LoginCheckOutcome> step) {
  co_return co_await std::move(step);
}

// One gated step; counts it as finished when it returns a value.
asio::awaitable<void> gated_step(LoginAuthority authority, bool password_work,
                                 std::shared_ptr<Gate> gate,
                                 std::shared_ptr<std::atomic<int>> done) {
  auto job = [gate]() -> std::expected<int, AccountStoreError> {
    gate->pass();
    return 1;
  };
  std::expected<int, LoginAuthorityError> result = 0;
  if (password_work) {
    result = co_await authority.run_password_work(nullptr, std::move(job));
  } else {
    result = co_await authority.run_blocking(std::move(job));
  }
  if (result && *result == 1) {
    ++*done;
  }
}

// A password step whose job needs nothing; counts a VerifierUnavailable answer.
asio::awaitable<void> refused_step(LoginAuthority authority,
                                   std::shared_ptr<std::atomic<int>> refused) {
  auto job = []() -> std::expected<int, AccountStoreError> { return 1; };
  const auto result = co_await authority.run_password_work(nullptr, std::move(job));
  if (!result && result.error() == LoginAuthorityError::VerifierUnavailable) {
    ++*refused;
  }
}

// An event of a user: takes the slot into `scope`, then runs a gated password step;
// `done` tells whether the step succeeded and left the event holding its slot again.
asio::awaitable<void> password_event(LoginAuthority authority, HandlerSlot slot,
                                     std::optional<HandlerSlotScope>* scope,
                                     std::shared_ptr<Gate> gate,
                                     std::shared_ptr<std::atomic<bool>> done) {
  scope->emplace(slot, co_await slot.acquire());
  auto job = [gate]() -> std::expected<int, AccountStoreError> {
    gate->pass();
    return 1;
  };
  const auto result = co_await authority.run_password_work(&**scope, std::move(job));
  done->store(result.has_value() && (*scope)->holds_permit());
}

// Another event of the same user: holds the slot in `permit` until the test drops it.
asio::awaitable<void> holding_event(HandlerSlot slot, std::optional<SemaphorePermit>* permit,
                                    std::shared_ptr<std::atomic<bool>> holds) {
  permit->emplace(co_await slot.acquire());
  holds->store(true);
}

TEST(LoginAuthority, PasswordWorkPermitsFollowTheProcessorCount) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {7, 3}, {8, 4}, {9, 4}, {64, 4},
  };
  for (const auto& [processors, permits] : cases) {
    EXPECT_EQ(password_work_permits(processors), permits) << processors;
  }
  EXPECT_GE(system_processor_count(), 1u);
}

TEST(LoginAuthority, PermitCountsBeyondTheSemaphoreMaximumAreRefused) {
  BlockingPool pool(4);
  const auto too_many =
      LoginAuthority::create(pool, unused_database(), AsyncSemaphore::max_permits + 1);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), SemaphoreError::PermitCountTooLarge);
  LoginAuthorityOptions options;
  options.database_job_permits = AsyncSemaphore::max_permits + 1;
  EXPECT_FALSE(LoginAuthority::create(pool, unused_database(), 1, std::move(options)).has_value());
  EXPECT_TRUE(
      LoginAuthority::create(pool, unused_database(), AsyncSemaphore::max_permits).has_value());
}

// Each limit lets exactly its number of jobs run at once; the others wait their turn and
// all of them finish once the gate opens.
TEST(LoginAuthority, JobsRunWithinTheirLimit) {
  struct Case {
    const char* what;
    bool password_work;
    std::uint64_t limit;
    int steps;
  };
  const Case cases[] = {
      {"one unit of password work", true, 1, 4},
      {"two units of password work", true, 2, 7},
      {"three database jobs", false, 3, 7},
      {"one database job", false, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockingPool pool(32);
    // The other limit is wide, so only the one under test can hold jobs back.
    const LoginAuthority authority = c.password_work
                                         ? make_authority(pool, unused_database(), c.limit, 16)
                                         : make_authority(pool, unused_database(), 16, c.limit);
    auto gate = std::make_shared<Gate>();
    auto done = std::make_shared<std::atomic<int>>(0);
    {
      BackgroundIo io;
      const AtExit opener([&] { gate->open(); });
      for (int i = 0; i < c.steps; ++i) {
        asio::co_spawn(io.io(), gated_step(authority, c.password_work, gate, done), asio::detached);
      }
      ASSERT_TRUE(gate->wait_for_running(static_cast<int>(c.limit)));
      std::this_thread::sleep_for(50ms); // room for a job beyond the limit to start
      EXPECT_EQ(gate->running(), static_cast<int>(c.limit));
      EXPECT_EQ(done->load(), 0);
      gate->open();
      EXPECT_TRUE(wait_until([&] { return done->load() == c.steps; }));
    }
    EXPECT_EQ(gate->peak(), static_cast<int>(c.limit));
  }
}

// Password work has its own, smaller limit: while it is used up, plain jobs still run.
TEST(LoginAuthority, PlainJobsDoNotWaitForPasswordWork) {
  BlockingPool pool(8);
  const LoginAuthority authority = make_authority(pool, unused_database(), 1, 2);
  auto gate = std::make_shared<Gate>();
  auto password_done = std::make_shared<std::atomic<int>>(0);
  auto plain_done = std::make_shared<std::atomic<int>>(0);
  auto open_gate = std::make_shared<Gate>();
  open_gate->open();
  BackgroundIo io;
  const AtExit opener([&] { gate->open(); });
  asio::co_spawn(io.io(), gated_step(authority, true, gate, password_done), asio::detached);
  ASSERT_TRUE(gate->wait_for_running(1));
  asio::co_spawn(io.io(), gated_step(authority, false, open_gate, plain_done), asio::detached);
  EXPECT_TRUE(wait_until([&] { return plain_done->load() == 1; }));
  EXPECT_EQ(password_done->load(), 0);
  gate->open();
  EXPECT_TRUE(wait_until([&] { return password_done->load() == 1; }));
}

enum class JobEnds : std::uint8_t { WithValue, WithStoreError, ByThrowing };

// What a step answers for each way its job can end, under either limit, and after the
// authority has been shut down (when the job must not run at all).
TEST(LoginAuthority, JobOutcomesMapToStepErrors) {
  struct Case {
    const char* what;
    JobEnds ends;
    bool shut_down;
    std::optional<LoginAuthorityError> error; // none: the job's value
    bool job_runs;
  };
  const Case cases[] = {
      {"a value passes through", JobEnds::WithValue, false, std::nullopt, true},
      {"a store failure is Storage", JobEnds::WithStoreError, false, LoginAuthorityError::Storage,
       true},
      {"a job that throws did not finish", JobEnds::ByThrowing, false,
       LoginAuthorityError::VerifierUnavailable, true},
      {"after shut-down no job starts", JobEnds::WithValue, true,
       LoginAuthorityError::VerifierUnavailable, false},
  };
  for (const bool password_work : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(password_work ? "password work" : "database job");
      asio::io_context io;
      BlockingPool pool(4);
      const LoginAuthority authority = make_authority(pool, unused_database(), 1, 1);
      if (c.shut_down) {
        authority.shut_down();
      }
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto job = [ends = c.ends, ran]() -> std::expected<int, AccountStoreError> {
        ran->store(true);
        if (ends == JobEnds::ByThrowing) {
          throw std::runtime_error("job failed");
        }
        if (ends == JobEnds::WithStoreError) {
          return std::unexpected(AccountStoreError::of(AccountErrorKind::InvalidStoredAccount));
        }
        return 42;
      };
      const auto result = testing::run_coro(io, [&] {
        return password_work ? authority.run_password_work(nullptr, job)
                             : authority.run_blocking(job);
      });
      EXPECT_EQ(ran->load(), c.job_runs);
      if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *c.error) << error_debug(result.error());
      } else {
        ASSERT_TRUE(result.has_value()) << error_debug(result.error());
        EXPECT_EQ(*result, 42);
      }
    }
  }
}

// A step waiting for a permit when the authority shuts down gives up with
// VerifierUnavailable; the job already running finishes.
TEST(LoginAuthority, ShutDownReleasesWaitingSteps) {
  BlockingPool pool(4);
  const LoginAuthority authority = make_authority(pool, unused_database(), 1, 1);
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto refused = std::make_shared<std::atomic<int>>(0);
  BackgroundIo io;
  const AtExit opener([&] { gate->open(); });
  asio::co_spawn(io.io(), gated_step(authority, true, gate, finished), asio::detached);
  ASSERT_TRUE(gate->wait_for_running(1));
  asio::co_spawn(io.io(), refused_step(authority, refused), asio::detached);
  std::this_thread::sleep_for(20ms);
  authority.shut_down();
  EXPECT_TRUE(wait_until([&] { return refused->load() == 1; }));
  gate->open();
  EXPECT_TRUE(wait_until([&] { return finished->load() == 1; }));
}

using kestrum::testing::small_hash;

// The steps against a real database: account 1 "Alice" (password "secret"), account 2
// "İstanbul", whose key keeps the two-character lower case of U+0130.
class LoginAuthorityDatabase : public ::testing::Test {
protected:
  LoginAuthorityDatabase() {
    db.add_account(1, "Alice");
    db.add_account(2, "Istanbul");
    db.exec("UPDATE users SET username = '\xC4\xB0stanbul', username_key = 'i\xCC\x87stanbul' "
            "WHERE username = 'Istanbul'");
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", small_hash("secret")));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
  }

  template <class MakeStep>
  auto run(MakeStep&& make) {
    return testing::run_coro(io, std::forward<MakeStep>(make));
  }

  AccountDatabase db;
  asio::io_context io;
  BlockingPool pool{4};
  LoginAuthority authority = make_authority(pool, db.database(), 1, 2);
};

TEST_F(LoginAuthorityDatabase, NicksAreLookedUpByTheirLowerCaseKey) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Alice", "Alice"},
      {"ALICE", "Alice"},
      {"\xC4\xB0stanbul", "\xC4\xB0stanbul"}, // İstanbul
      {"\xC4\xB0STANBUL", "\xC4\xB0stanbul"},
      {"i\xCC\x87stanbul", "\xC4\xB0stanbul"}, // already the key
      {"istanbul", std::nullopt},              // without the combining dot
      {"Bob", std::nullopt},
  };
  for (const auto& [nick, found] : cases) {
    SCOPED_TRACE(nick);
    for (const bool nickname_check : {false, true}) {
      const auto account = run([&] {
        return nickname_check ? authority.find_registered_account(nick)
                              : authority.lookup_account(nick);
      });
      ASSERT_TRUE(account.has_value()) << error_debug(account.error());
      ASSERT_EQ(account->has_value(), found.has_value());
      if (found) {
        EXPECT_EQ((*account)->username, *found);
      }
    }
  }
}

TEST_F(LoginAuthorityDatabase, PasswordCheckPassesUnregisteredNicks) {
  struct Case {
    std::string nick;
    std::string password;
    bool passes;
  };
  const Case cases[] = {
      {"Alice", "secret", true}, {"aLiCe", "secret", true},    {"Alice", "Secret", false},
      {"Alice", "", false},      {"Nobody", "anything", true}, {"Nobody", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick + " / " + c.password);
    const auto passes = run([&] { return authority.check_password(nullptr, c.nick, c.password); });
    ASSERT_TRUE(passes.has_value()) << error_debug(passes.error());
    EXPECT_EQ(*passes, c.passes);
  }
}

TEST_F(LoginAuthorityDatabase, AuthenticateRunsTheCredentialCheckOnItsOwnDatabase) {
  struct Case {
    std::string nick;
    std::string password;
    std::size_t outcome_index;
  };
  const Case cases[] = {
      {"ALICE", "secret", 0}, // RegisteredAccepted, found through the key of the nick
      {"Alice", "wrong", 9},  // InvalidCredentials
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick + " / " + c.password);
    // The request names another database and key; the authority supplies its own.
    LoginCheckRequest request{.database = Database::without_migration("elsewhere.sqlite")};
    request.nick = c.nick;
    request.nick_key = "someone-else";
    request.password = c.password;
    request.client_address = parse_ip_address("10.0.0.5").value();
    request.ban_match_address = request.client_address;
    request.unregistered_allowed = true;
    const auto outcome =
        run([&] { return optional_outcome(authority.authenticate(nullptr, request)); }).value();
    ASSERT_TRUE(outcome.has_value()) << error_debug(outcome.error());
    EXPECT_EQ(outcome->value.index(), c.outcome_index);
    if (const auto* accepted =
            std::get_if<LoginCheckOutcome::RegisteredAccepted>(&outcome->value)) {
      EXPECT_EQ(accepted->account.username, "Alice");
    }
  }
}

TEST_F(LoginAuthorityDatabase, AnUnregisteredCheckWithItsBanReadAnswersAsAuthenticate) {
  LoginCheckRequest request{.database = db.database()};
  request.nick = "Guest";
  request.password = "anything";
  request.client_address = parse_ip_address("10.0.0.5").value();
  request.ban_match_address = request.client_address;
  request.unregistered_allowed = true;
  request.reconnect_cooldown_on = true;
  const auto no_ban = [] { return LoginBanRead{std::optional<BanRecord>()}; };
  const auto pooled =
      run([&] { return optional_outcome(authority.authenticate(nullptr, request)); }).value();
  ASSERT_TRUE(pooled.has_value()) << error_debug(pooled.error());
  EXPECT_TRUE(std::holds_alternative<LoginCheckOutcome::UnregisteredAccepted>(pooled->value));
  EXPECT_EQ(authority.authenticate_unregistered(request, no_ban()), pooled);

  // A failed ban read is a store failure, as the pool job's would be.
  const auto failed = authority.authenticate_unregistered(
      request, LoginBanRead{std::unexpected(
                   AccountStoreError::of(AccountStoreError::Kind::InvalidStoredAccount))});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), LoginAuthorityError::Storage);

  // The address window is the authority's, whatever the request names.
  authority.address_window()->insert(request.client_address);
  request.login_rate_list = std::make_shared<LoginRateBlockList>();
  const auto limited = authority.authenticate_unregistered(request, no_ban());
  ASSERT_TRUE(limited.has_value());
  EXPECT_TRUE(std::holds_alternative<LoginCheckOutcome::AddressInCooldown>(limited->value));

  authority.shut_down();
  const auto closed = authority.authenticate_unregistered(request, no_ban());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), LoginAuthorityError::VerifierUnavailable);
}

TEST_F(LoginAuthorityDatabase, RecordLoginStoresTheAddressAndTime) {
  const auto recorded = run([&] {
    return authority.record_login(account_id_from_bytes(test_id(1)).value(),
                                  parse_ip_address("1.2.3.4").value(), 5000);
  });
  ASSERT_TRUE(recorded.has_value()) << error_debug(recorded.error());
  const auto summary = run([&] { return authority.lookup_who_was("alice"); });
  ASSERT_TRUE(summary.has_value());
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->last_ipv4, 67305985u); // 1.2.3.4, first octet in the lowest byte
  EXPECT_EQ((*summary)->last_seen, 5000u);
}

// A database that cannot be opened fails every step as Storage, plain or password work.
TEST_F(LoginAuthorityDatabase, PasswordChangesAnswerTheStoresRefusals) {
  using Outcome = LoginAuthority::PasswordStoreOutcome;
  const AccountId alice = account_id_from_bytes(test_id(1)).value();
  struct Case {
    const char* what;
    AccountId account;
    std::string password;
    bool claim;
    Outcome outcome;
  };
  const Case cases[] = {
      {"a new password", alice, "fresh-one", false, Outcome::Stored},
      {"the same again", alice, "fresh-one", false, Outcome::Unchanged},
      {"a tab", alice, "with\ttab", false, Outcome::Refused},
      {"a claim of a raw account", alice, "other", true, Outcome::Unchanged},
      {"no such account", account_id_from_bytes(test_id(7)).value(), "pw", false,
       Outcome::AccountState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome =
        run([&] { return authority.change_password(nullptr, c.account, c.password, c.claim); });
    ASSERT_TRUE(outcome.has_value()) << error_debug(outcome.error());
    EXPECT_EQ(*outcome, c.outcome);
  }
  const auto passes = run([&] { return authority.check_password(nullptr, "alice", "fresh-one"); });
  EXPECT_EQ(passes, true);
}

TEST(LoginAuthority, AnUnusableDatabaseIsStorage) {
  testing::ScratchDir dir;
  const auto path = dir.file("main.sqlite");
  std::ofstream(path) << "this is not an SQLite database, only some text that is long enough";
  asio::io_context io;
  BlockingPool pool(4);
  const LoginAuthority authority = make_authority(pool, Database::without_migration(path), 1, 1);

  const auto account = testing::run_coro(io, [&] { return authority.lookup_account("alice"); });
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error(), LoginAuthorityError::Storage);

  const auto check =
      testing::run_coro(io, [&] { return authority.check_password(nullptr, "alice", "x"); });
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), LoginAuthorityError::Storage);

  LoginCheckRequest request{.database = Database::without_migration(path)};
  request.nick = "alice";
  const auto outcome = testing::run_coro(io, [&] {
                         return optional_outcome(authority.authenticate(nullptr, request));
                       }).value();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), LoginAuthorityError::Storage);
}

// ---- Handler slot lending ------------------------------------------------------------

// A password step lends the slot's permit back while its job runs and holds it again
// when it returns.
TEST(LoginAuthority, PasswordWorkLendsTheHandlerSlot) {
  BlockingPool pool(4);
  const LoginAuthority authority = make_authority(pool, unused_database(), 1, 1);
  const HandlerSlot slot(1);
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::optional<HandlerSlotScope> scope;

  BackgroundIo io;
  const AtExit opener([&] { gate->open(); });
  asio::co_spawn(io.io(), password_event(authority, slot, &scope, gate, finished), asio::detached);
  ASSERT_TRUE(gate->wait_for_running(1));
  EXPECT_EQ(slot.available_permits(), 1u);
  EXPECT_FALSE(scope->holds_permit());
  gate->open();
  ASSERT_TRUE(wait_until([&] { return finished->load(); }));
  EXPECT_EQ(slot.available_permits(), 0u);
  EXPECT_TRUE(scope->holds_permit());
}

// Two events of one user: while the first waits in password work the second runs, and
// the first goes on only after the second has given the slot back.
TEST(LoginAuthority, AnotherEventRunsWhileAPasswordStepWaits) {
  BlockingPool pool(4);
  const LoginAuthority authority = make_authority(pool, unused_database(), 1, 1);
  const HandlerSlot slot(1);
  auto gate = std::make_shared<Gate>();
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  auto second_holds = std::make_shared<std::atomic<bool>>(false);
  std::optional<HandlerSlotScope> first_scope;
  std::optional<SemaphorePermit> second_permit;

  BackgroundIo io;
  const AtExit release_all([&] {
    gate->open();
    asio::post(io.io(), [&] { second_permit.reset(); });
  });
  asio::co_spawn(io.io(), password_event(authority, slot, &first_scope, gate, first_done),
                 asio::detached);
  ASSERT_TRUE(gate->wait_for_running(1));
  asio::co_spawn(io.io(), holding_event(slot, &second_permit, second_holds), asio::detached);
  ASSERT_TRUE(wait_until([&] { return second_holds->load(); }));

  gate->open();
  std::this_thread::sleep_for(50ms); // the job ends, but its step waits for the slot
  EXPECT_FALSE(first_done->load());
  asio::post(io.io(), [&] { second_permit.reset(); });
  EXPECT_TRUE(wait_until([&] { return first_done->load(); }));
}

} // namespace
} // namespace kestrum::testing
