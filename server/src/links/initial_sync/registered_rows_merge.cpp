#include "links/initial_sync/registered_rows_merge.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "links/initial_sync/registered_follow_up.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

std::uint64_t zero_if_negative(std::int64_t value) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
}

} // namespace

LinkedAccountInput linked_account_input(RegisteredAccountRow row) {
  LinkedAccountInput input;
  LinkedAccountRecord& record = input.record;
  record.level = row.level;
  record.username = std::move(row.name);
  record.password.emplace(std::move(row.credential));
  record.created_by = std::move(row.text_a);
  record.last_set_by = std::move(row.text_b);
  record.downloads = zero_if_negative(row.count_a);
  record.uploads = zero_if_negative(row.count_b);
  // The address number travels as a signed 32-bit decimal of the unsigned value.
  record.last_ipv4 = static_cast<std::uint32_t>(row.number_c);
  record.last_seen = zero_if_negative(row.time_1);
  record.state_bits = zero_if_negative(row.state);
  record.created = zero_if_negative(row.time_2);
  record.version = zero_if_negative(row.version.value_or(0));
  record.claimed_at = zero_if_negative(row.claimed_at);
  record.registered_at = zero_if_negative(row.registered_at);
  // The rate stands only with its state and time (the decoder leaves the flag absent
  // otherwise); the balance only with its time, which is its version.
  if (row.online_rate && row.rate_flag != kRateFlagAbsent) {
    input.extras.online_rate =
        LinkedOnlineRate{*row.online_rate, row.rate_flag == 1, row.rate_count};
  }
  if (row.ipv6_address) {
    input.extras.last_ipv6 = ip_address_text(*row.ipv6_address);
  }
  if (row.tail && row.time_millis) {
    input.extras.point_balance = LinkedAccountBalance{false, *row.tail, *row.time_millis};
  }
  return input;
}

namespace {

// One batch shared by its lanes. The rows of one folded name form one group, kept in the
// order received; a lane takes the next whole group, so one account's rows never run
// at once nor out of order, while other accounts' rows run in the other lanes.
struct RegisteredMergeRun {
  explicit RegisteredMergeRun(Database merged_into) : database(std::move(merged_into)) {}

  Database database;
  BlockingPool* pool = nullptr;
  std::shared_ptr<LinkCommandExecutor> follow_up;
  std::vector<RegisteredAccountRow> rows;
  std::vector<std::vector<std::size_t>> groups;
  std::atomic<std::size_t> next_group{0};
  std::atomic<std::size_t> failed{0};
  // The accounts the rows changed here, to be passed on; each lane's own, joined at the
  // end (the lanes run on strands of their own).
  std::vector<std::vector<AccountId>> changed;
};

std::vector<std::vector<std::size_t>> registered_rows_by_account(const std::vector<RegisteredAccountRow>& rows) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto [at, fresh] = group_of.try_emplace(login_nick_key(rows[index].name), groups.size());
    if (fresh) {
      groups.emplace_back();
    }
    groups[at->second].push_back(index);
  }
  return groups;
}

// None when the merge failed, else the account when the row changed it.
using RowMerged = std::optional<std::optional<AccountId>>;

asio::awaitable<RowMerged> merge_registered_row(RegisteredMergeRun& run, RegisteredAccountRow& row) {
  LinkedAccountInput input = linked_account_input(std::move(row));
  if (run.follow_up) {
    co_return co_await run.follow_up->merge_synced_account(std::move(input.record),
                                                           std::move(input.extras));
  }
  auto merge = [&database = run.database, &input]() -> RowMerged {
    auto merged = merge_linked_account(database, std::move(input.record), true, input.extras);
    if (!merged) {
      return std::nullopt;
    }
    const bool news = merged->changed || merged->balance_taken || merged->totals_raised;
    return RowMerged(std::in_place, news ? merged->account_id : std::optional<AccountId>());
  };
  if (run.pool != nullptr) {
    co_return co_await run.pool->run(std::move(merge));
  }
  co_return merge();
}

asio::awaitable<void> registered_merge_lane(std::shared_ptr<RegisteredMergeRun> run,
                                            std::size_t lane) {
  for (;;) {
    const std::size_t group = run->next_group.fetch_add(1);
    if (group >= run->groups.size()) {
      co_return;
    }
    for (const std::size_t index : run->groups[group]) {
      const RowMerged merged = co_await merge_registered_row(*run, run->rows[index]);
      if (!merged) {
        run->failed.fetch_add(1);
      } else if (*merged) {
        run->changed[lane].push_back(**merged);
      }
    }
  }
}

} // namespace

asio::awaitable<std::vector<AccountId>>
merge_registered_rows(Database database, BlockingPool* pool, std::vector<RegisteredAccountRow> rows,
                      std::shared_ptr<LinkCommandExecutor> follow_up, std::size_t lanes) {
  if (follow_up && !follow_up->follows_synced_accounts()) {
    follow_up.reset();
  }
  auto run = std::make_shared<RegisteredMergeRun>(std::move(database));
  run->pool = pool;
  run->follow_up = std::move(follow_up);
  run->groups = registered_rows_by_account(rows);
  run->rows = std::move(rows);
  // Without a pool every merge runs in place: more lanes would only take turns.
  const std::size_t count =
      pool == nullptr && !run->follow_up ? 1 : std::min(std::max<std::size_t>(lanes, 1), run->groups.size());
  run->changed.resize(std::max<std::size_t>(count, 1));
  if (count <= 1) {
    co_await registered_merge_lane(run, 0);
  } else {
    // The lanes end with the batch; a cancelled batch cancels them.
    struct Lanes {
      std::vector<TaskHandle<void>> running;
      ~Lanes() {
        for (const TaskHandle<void>& task : running) {
          task.cancel();
        }
      }
    } lanes_running;
    const auto executor = co_await asio::this_coro::executor;
    lanes_running.running.reserve(count);
    for (std::size_t lane = 0; lane < count; ++lane) {
      lanes_running.running.push_back(
          spawn_task(executor, "link-registered-merge-lane", registered_merge_lane(run, lane)));
    }
    for (const TaskHandle<void>& task : lanes_running.running) {
      (void)co_await task.join();
    }
  }
  if (const std::size_t failed = run->failed.load(); failed > 0) {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
        .field("error_id", "registered-merge-failed")
        .field("count", failed)
        .emit();
  }
  std::vector<AccountId> changed;
  for (std::vector<AccountId>& lane : run->changed) {
    changed.insert(changed.end(), lane.begin(), lane.end());
  }
  co_return changed;
}

namespace {

// What the rows changed goes on to the other links (registered_follow_up.hpp).
asio::awaitable<void> merge_and_pass_on(Database database, BlockingPool* pool,
                                        std::shared_ptr<ServerLinkRuntime> links,
                                        std::shared_ptr<LinkCommandExecutor> follow_up,
                                        std::int32_t from, std::vector<RegisteredAccountRow> rows) {
  std::vector<AccountId> changed =
      co_await merge_registered_rows(std::move(database), pool, std::move(rows),
                                     std::move(follow_up), system_processor_count());
  if (links) {
    pass_on_registered_accounts(links, from, std::move(changed));
  }
}

} // namespace

void install_registered_merge(ServerLinkRuntime& runtime, std::optional<Database> database,
                              BlockingPool* pool) {
  if (!database) {
    return;
  }
  runtime.set_registered_merge_runner([database = std::move(*database),
                                       pool](std::shared_ptr<ServerLinkRuntime> links,
                                             std::shared_ptr<LinkCommandHandler> handler,
                                             std::int32_t from, std::vector<RegisteredAccountRow> rows) {
    return merge_and_pass_on(database, pool, std::move(links),
                             handler ? handler->executor() : nullptr, from, std::move(rows));
  });
}

} // namespace kestrum
