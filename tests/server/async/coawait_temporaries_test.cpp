// The temporaries that scripts/check-coawait-temporaries lets into a co_await expression,
// run as the build compiles them: each object is destroyed once. The check reports only
// the forms g++ 12 destroys twice (closures that copy what owns memory, owning aggregates,
// conditionals of class type); should a compiler or a flag start to destroy one of these
// twice as well, the check would let a crash through, and this test fails.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace coawait_temporaries {
namespace {

namespace asio = boost::asio;

// Every live Probe by address: a second destruction of one finds it gone.
struct Ledger {
  std::mutex mutex;
  std::set<const void*> live;
  std::size_t made = 0;
  std::size_t destroyed_twice = 0;
};
Ledger ledger;

class Probe {
public:
  Probe() : text_(40, 'p') { enter(); }
  explicit Probe(std::string text) : text_(std::move(text)) { enter(); }
  Probe(const Probe& other) : text_(other.text_) { enter(); }
  Probe(Probe&& other) noexcept : text_(std::move(other.text_)) { enter(); }
  Probe& operator=(const Probe&) = default;
  ~Probe() {
    const std::lock_guard lock(ledger.mutex);
    if (ledger.live.erase(this) == 0) {
      ++ledger.destroyed_twice;
    }
  }
  [[nodiscard]] std::size_t size() const { return text_.size(); }

private:
  void enter() {
    const std::lock_guard lock(ledger.mutex);
    ledger.live.insert(this);
    ++ledger.made;
  }
  std::string text_;
};

Probe made_probe() {
  return Probe(std::string(50, 'm'));
}
asio::awaitable<std::size_t> by_value(Probe probe) {
  co_return probe.size();
}
asio::awaitable<std::size_t> by_text(std::string text) {
  co_return text.size();
}
asio::awaitable<std::size_t> by_pointer(std::shared_ptr<Probe> probe) {
  co_return probe->size();
}
asio::awaitable<Probe> gives() {
  co_return Probe();
}
asio::awaitable<bool> yes() {
  co_return true;
}

BlockingPool& pool() {
  static BlockingPool shared(2);
  return shared;
}

// One form each; every one declares a local, as the check requires of a coroutine that
// awaits in a condition.
asio::awaitable<std::size_t> constructed_argument() {
  std::size_t total = co_await by_value(Probe(std::string(45, 'c')));
  total += co_await by_value(Probe{});
  co_return total;
}
asio::awaitable<std::size_t> function_result_argument() {
  const std::size_t total = co_await by_value(made_probe());
  co_return total;
}
asio::awaitable<std::size_t> string_argument() {
  const Probe probe;
  const std::size_t total = co_await by_text(std::string(60, 's') + std::to_string(probe.size()));
  co_return total;
}
asio::awaitable<std::size_t> shared_argument() {
  const std::size_t total = co_await by_pointer(std::make_shared<Probe>());
  co_return total;
}
asio::awaitable<std::size_t> named_job_moved_in() {
  auto job = [probe = Probe()] { return probe.size(); };
  const std::size_t total = co_await pool().run(std::move(job));
  co_return total;
}
asio::awaitable<std::size_t> function_from_named_job() {
  auto job = [probe = Probe()] { return probe.size(); };
  const std::size_t total = co_await pool().run(std::function<std::size_t()>(job));
  co_return total;
}
asio::awaitable<std::size_t> job_capturing_by_reference() {
  const Probe probe;
  const std::size_t total = co_await pool().run([&probe] { return probe.size(); });
  co_return total;
}
asio::awaitable<std::size_t> result_bound_to_a_reference() {
  const Probe& kept = co_await gives();
  co_return kept.size();
}
asio::awaitable<std::size_t> temporary_in_a_condition() {
  std::size_t total = 0;
  if (co_await by_value(made_probe()) > 0 && co_await yes()) {
    total = co_await by_value(Probe());
  }
  co_return total;
}
asio::awaitable<std::size_t> conditional_of_a_number() {
  const bool long_one = ledger.made > 0;
  const std::size_t total = long_one ? co_await by_value(Probe()) : 0;
  co_return total;
}

TEST(CoawaitTemporaries, EachTemporaryTheCheckAllowsIsDestroyedOnce) {
  struct Case {
    const char* form;
    asio::awaitable<std::size_t> (*run)();
  };
  const Case cases[] = {
      {"an object built by its constructor", constructed_argument},
      {"a function's result", function_result_argument},
      {"a string expression", string_argument},
      {"a shared_ptr from make_shared", shared_argument},
      {"a named job moved into the pool", named_job_moved_in},
      {"a std::function made from a named job", function_from_named_job},
      {"a job capturing by reference", job_capturing_by_reference},
      {"the awaited result bound to a reference", result_bound_to_a_reference},
      {"temporaries in an if condition", temporary_in_a_condition},
      {"a conditional with a number on one side", conditional_of_a_number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::size_t made_before = ledger.made;
    asio::io_context io;
    const std::size_t answer = testing::run_coro(io, c.run);
    EXPECT_GT(answer, 0U);
    EXPECT_GT(ledger.made, made_before);
    const std::lock_guard lock(ledger.mutex);
    EXPECT_EQ(ledger.destroyed_twice, 0U);
    EXPECT_TRUE(ledger.live.empty()) << ledger.live.size() << " never destroyed";
  }
}

} // namespace
} // namespace coawait_temporaries
} // namespace kestrum
