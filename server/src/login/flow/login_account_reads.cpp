#include "login/flow/login_account_reads.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persistence/accounts/registered_users.hpp"
#include "persistence/sqlite/connection_lease.hpp"

namespace kestrum {

namespace asio = boost::asio;

// Named, not anonymous: these types live in coroutine frames, which must have linkage.
namespace login_account_reads_detail {

using Answer = std::expected<AccountAtLogin, LoginAuthorityError>;

struct PendingRead {
  AccountReadRequest request;
  std::move_only_function<void(Answer)> answer;
};

// The reads a loop has gathered for one job of `authority` on `executor`. A batch is
// open while it is the thread's `open_batch`; its runner closes it when it takes the
// reads, or when it is destroyed without having run (its loop ended first).
struct ReadBatch {
  const LoginAuthority* authority = nullptr;
  asio::any_io_executor executor;
  std::vector<PendingRead> reads;
};

// A bound on a batch, so that one job's run stays short beside the others' and the
// database-job limit still spreads a long burst over several pool threads.
constexpr std::size_t kMostReadsInABatch = 64;

// The batch the logins of this thread's loop join; a loop is one thread.
thread_local std::shared_ptr<ReadBatch> open_batch;

// Closes `batch` for further reads when it is the open one.
struct BatchClosing {
  const ReadBatch* batch;
  explicit BatchClosing(const ReadBatch* closed) : batch(closed) {}
  BatchClosing(const BatchClosing&) = delete;
  BatchClosing& operator=(const BatchClosing&) = delete;
  ~BatchClosing() { close(); }
  void close() const {
    if (open_batch.get() == batch) {
      open_batch.reset();
    }
  }
};

} // namespace login_account_reads_detail

namespace {

using login_account_reads_detail::Answer;
using login_account_reads_detail::BatchClosing;
using login_account_reads_detail::kMostReadsInABatch;
using login_account_reads_detail::open_batch;
using login_account_reads_detail::PendingRead;
using login_account_reads_detail::ReadBatch;

asio::awaitable<void> run_read_batch(std::shared_ptr<const LoginAuthority> authority,
                                     std::shared_ptr<ReadBatch> batch) {
  const BatchClosing closing(batch.get());
  // Yields once, so the logins the loop runs before coming back here join the batch.
  co_await asio::post(batch->executor, asio::use_awaitable);
  closing.close();
  std::vector<PendingRead> reads = std::move(batch->reads);
  std::vector<AccountReadRequest> requests;
  requests.reserve(reads.size());
  for (PendingRead& read : reads) {
    requests.push_back(std::move(read.request));
  }
  auto job = [database = authority->database(), requests = std::move(requests)]()
      -> std::expected<std::vector<AccountAtLogin>, AccountStoreError> {
    auto lease = database.lease_connection();
    if (lease) {
      return read_accounts_at_login(*lease, requests);
    }
    // The removal and the account read fail as each would on its own; each login ends at
    // the failed account read, before the rules or the ban are looked at.
    std::vector<AccountAtLogin> found;
    found.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      found.push_back(AccountAtLogin{std::unexpected(lease.error()), std::unexpected(lease.error()),
                                     std::nullopt, std::nullopt});
    }
    return found;
  };
  auto done = co_await authority->run_blocking(std::move(job));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    reads[i].answer(done ? Answer(std::move((*done)[i])) : Answer(std::unexpected(done.error())));
  }
}

void join_read_batch(const std::shared_ptr<const LoginAuthority>& authority,
                     const asio::any_io_executor& executor, AccountReadRequest request,
                     std::move_only_function<void(Answer)> answer) {
  if (!open_batch || open_batch->authority != authority.get() || open_batch->executor != executor ||
      open_batch->reads.size() >= kMostReadsInABatch) {
    auto batch = std::make_shared<ReadBatch>(ReadBatch{authority.get(), executor, {}});
    open_batch = batch;
    asio::co_spawn(executor, run_read_batch(authority, std::move(batch)), asio::detached);
  }
  // Most batches outside a burst hold one login: room for a whole batch is made only
  // once a second one joins.
  if (open_batch->reads.size() == 1) {
    open_batch->reads.reserve(kMostReadsInABatch);
  }
  open_batch->reads.push_back(PendingRead{std::move(request), std::move(answer)});
}

} // namespace

std::vector<AccountAtLogin> read_accounts_at_login(ConnectionLease& lease,
                                                   std::span<const AccountReadRequest> requests) {
  std::vector<AccountAtLogin> found;
  found.reserve(requests.size());
  LeasedReadTransaction reads(lease);
  // The second for which this transaction found no ban run out: the answer cannot change
  // until the transaction ends.
  std::optional<std::int64_t> none_expired_at;
  for (const AccountReadRequest& request : requests) {
    std::expected<std::vector<BanRecord>, AccountStoreError> expired = std::vector<BanRecord>();
    if (none_expired_at != request.now) {
      if (auto any_expired = any_ban_expired(lease, request.now); !any_expired) {
        expired = std::unexpected(std::move(any_expired.error()));
      } else if (*any_expired) {
        // The removal writes in a transaction of its own; what follows reads after it.
        reads.end();
        expired = remove_expired_bans(lease, request.now);
        reads.begin();
        none_expired_at.reset();
      } else {
        none_expired_at = request.now;
      }
    }
    auto account = load_registered_user(lease, login_nick_key(request.nick));
    std::optional<LoginAccessRules::PoolRead> access;
    if (request.rules) {
      access = request.rules->read_on_pool(request.address, lease);
    }
    std::optional<LoginBanRead> ban;
    if (request.read_ban && account && !*account) {
      ban = read_login_ban(lease, request.nick, request.address,
                           std::chrono::system_clock::time_point(std::chrono::seconds(request.now)));
    }
    found.push_back(
        AccountAtLogin{std::move(expired), std::move(account), std::move(access), std::move(ban)});
  }
  return found;
}

// Not a coroutine: the operation's own frame holds the answer until the login takes it,
// and a frame of this function would hold a second copy for as long as the read waits.
LoginStep<AccountAtLogin>
read_account_in_loop_batch(std::shared_ptr<const LoginAuthority> authority,
                           AccountReadRequest request) {
  auto initiate = [authority = std::move(authority),
                   request = std::move(request)](auto handler) mutable {
    const asio::any_io_executor executor = asio::get_associated_executor(handler);
    // Each login resumes through its own post: the batch's runner never resumes another
    // coroutine from inside its own.
    auto answer = [handler = std::move(handler)](Answer found) mutable {
      const auto to = asio::get_associated_executor(handler);
      asio::post(to, [handler = std::move(handler), found = std::move(found)]() mutable {
        std::move(handler)(std::move(found));
      });
    };
    join_read_batch(authority, executor, std::move(request), std::move(answer));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(initiate),
                                                                          asio::use_awaitable);
}

} // namespace kestrum
