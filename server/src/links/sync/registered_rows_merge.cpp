#include "links/sync/registered_rows_merge.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

std::uint64_t not_negative(std::int64_t value) {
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
  record.downloads = not_negative(row.count_a);
  record.uploads = not_negative(row.count_b);
  // The address number travels as a signed 32-bit decimal of the unsigned value.
  record.last_ipv4 = static_cast<std::uint32_t>(row.number_c);
  record.last_seen = not_negative(row.time_1);
  record.state_bits = not_negative(row.state);
  record.created = not_negative(row.time_2);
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

asio::awaitable<void> merge_registered_rows(Database database, BlockingPool* pool,
                                            std::vector<RegisteredAccountRow> rows,
                                            std::shared_ptr<LinkCommandExecutor> follow_up) {
  if (follow_up && !follow_up->follows_synced_accounts()) {
    follow_up.reset();
  }
  std::size_t failed = 0;
  for (RegisteredAccountRow& row : rows) {
    LinkedAccountInput input = linked_account_input(std::move(row));
    if (follow_up) {
      auto following =
          follow_up->merge_synced_account(std::move(input.record), std::move(input.extras));
      if (!co_await std::move(following)) {
        ++failed;
      }
      continue;
    }
    auto merge = [&database, &input] {
      return merge_linked_account(database, std::move(input.record), true, input.extras)
          .has_value();
    };
    bool merged = false;
    if (pool != nullptr) {
      merged = co_await pool->run(std::move(merge));
    } else {
      merged = merge();
    }
    if (!merged) {
      ++failed;
    }
  }
  if (failed > 0) {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
        .field("error_id", "registered-merge-failed")
        .field("count", failed)
        .emit();
  }
}

void install_registered_merge(ServerLinkRuntime& runtime, std::optional<Database> database,
                              BlockingPool* pool) {
  if (!database) {
    return;
  }
  runtime.set_registered_merge_runner([database = std::move(*database),
                                       pool](std::shared_ptr<LinkCommandHandler> handler,
                                             std::int32_t, std::vector<RegisteredAccountRow> rows) {
    return merge_registered_rows(database, pool, std::move(rows),
                                 handler ? handler->executor() : nullptr);
  });
}

} // namespace kestrum
