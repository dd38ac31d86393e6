#include "persistence/links/link_sync_users.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::size_t kLongestLinkSyncPassword = 1024;

bool link_sync_password_usable(std::string_view password) noexcept {
  return !password.empty() && password.size() <= kLongestLinkSyncPassword &&
         encoding::is_printable_utf8(password);
}

// The row prepared, none when it is discarded, or the error that ends the dump.
std::expected<std::optional<PreparedLinkUser>, AccountStoreError>
prepare_link_user_row(const ApplicationCipher& cipher, const LinkRegisteredUserRow& row,
                      bool two_byte_names) {
  if (!validate_user_name(row.username, two_byte_names)) {
    return std::optional<PreparedLinkUser>();
  }
  if (!row.password_link_encoded) {
    return store_failure(Kind::InvalidAccountInput);
  }
  if (!link_sync_password_usable(row.password)) {
    return std::optional<PreparedLinkUser>();
  }
  const std::optional<LinkSyncCounters> counters = stored_link_sync_counters(row);
  if (!counters || row.created > kLargestStoredInteger) {
    return store_failure(Kind::InvalidAccountInput);
  }
  // No Argon2id here: the sealed copy holds the legacy form a hash would cover, so the
  // hash waits for the account's first accepted login
  // (persistence/accounts/password_verification.hpp) and a dump of many accounts costs
  // one seal a row.
  auto sealed = seal_secret(cipher, row.password);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::optional<PreparedLinkUser> prepared(std::in_place);
  prepared->point_balance = row.point_balance;
  prepared->level = row.level;
  prepared->username = row.username;
  prepared->key = encoding::unicode_lowercase(row.username);
  prepared->password_hash = std::string(kPendingPasswordHash);
  prepared->sealed_password = std::move(*sealed);
  prepared->created_by = row.created_by;
  prepared->last_set_by = row.last_set_by;
  prepared->counters = *counters;
  prepared->created = static_cast<std::int64_t>(row.created);
  prepared->full_row = row.full_row;
  return prepared;
}

// One preparation shared by the calling thread and its helpers. Rows are claimed in
// order under the lock (the deadline is read there too), so every row before a claimed
// one is claimed as well; the first failure by row order is the one reported.
struct LinkUserPreparationRun {
  std::mutex mutex;
  std::condition_variable settled;
  // Valid until `closed`; a helper that starts later touches nothing else.
  const ApplicationCipher* cipher = nullptr;
  std::vector<LinkRegisteredUserRow>* rows = nullptr;
  const LinkSyncDeadline* deadline = nullptr;
  bool two_byte_names = false;

  std::size_t next = 0;
  std::size_t in_flight = 0;
  bool closed = false;
  std::vector<std::optional<PreparedLinkUser>> outcomes;
  std::optional<std::pair<std::size_t, AccountStoreError>> failure;
  std::exception_ptr thrown;

  void fail(std::size_t index, AccountStoreError error) {
    if (!failure || index < failure->first) {
      failure.emplace(index, std::move(error));
    }
  }
};

void work_on_link_users(LinkUserPreparationRun& run) {
  std::unique_lock lock(run.mutex);
  while (!run.closed && !run.failure && !run.thrown && run.next < run.rows->size()) {
    const std::size_t index = run.next++;
    if (run.deadline->passed()) {
      run.fail(index, AccountStoreError::of(Kind::SyncDeadlineExceeded));
      break;
    }
    ++run.in_flight;
    lock.unlock();
    LinkRegisteredUserRow& row = (*run.rows)[index];
    std::optional<std::expected<std::optional<PreparedLinkUser>, AccountStoreError>> outcome;
    std::exception_ptr thrown;
    try {
      outcome.emplace(prepare_link_user_row(*run.cipher, row, run.two_byte_names));
    } catch (...) {
      thrown = std::current_exception();
    }
    wipe_secret(row.password);
    lock.lock();
    --run.in_flight;
    if (thrown) {
      run.thrown = thrown;
    } else if (!outcome->has_value()) {
      run.fail(index, std::move(outcome->error()));
    } else {
      run.outcomes[index] = std::move(**outcome);
    }
  }
  if (run.in_flight == 0) {
    run.settled.notify_all();
  }
}

// A name as the discard line lists it: a space would read as the next field.
std::string listed_name(std::string_view name) {
  std::string listed;
  for (const char c : name) {
    if (c == ' ') {
      listed += "\\x20";
    } else {
      listed += c;
    }
  }
  return listed;
}

PreparedLinkUsers gather_link_users(const std::vector<LinkRegisteredUserRow>& rows,
                                    std::vector<std::optional<PreparedLinkUser>> outcomes) {
  PreparedLinkUsers gathered;
  std::unordered_map<std::string, std::size_t> position_of_key;
  std::vector<std::string_view> invalid_names;
  std::size_t duplicates = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!outcomes[i]) {
      invalid_names.push_back(rows[i].username);
      continue;
    }
    PreparedLinkUser& prepared = *outcomes[i];
    const auto [at, added] = position_of_key.try_emplace(prepared.key, gathered.rows.size());
    if (added) {
      gathered.rows.push_back(std::move(prepared));
    } else {
      PreparedLinkUser& earlier = gathered.rows[at->second];
      wipe_secret(earlier.sealed_password);
      earlier = std::move(prepared); // the later row wins, in place
      ++duplicates;
    }
  }
  if (!invalid_names.empty()) {
    std::string names;
    for (const std::string_view name : invalid_names) {
      if (!names.empty()) {
        names += ',';
      }
      names += listed_name(name);
    }
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DISCARDED")
        .field("code", 8026)
        .field("action", "invalid-row")
        .field("count", invalid_names.size())
        .field("names", names)
        .emit();
  }
  if (duplicates != 0) {
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DISCARDED")
        .field("code", 8026)
        .field("action", "duplicate-row")
        .field("count", duplicates)
        .emit();
  }
  std::set<std::string> protected_keys;
  for (const std::string_view name : invalid_names) {
    std::string key = encoding::unicode_lowercase(name);
    if (!position_of_key.contains(key)) {
      protected_keys.insert(std::move(key));
    }
  }
  gathered.protected_keys.assign(protected_keys.begin(), protected_keys.end());
  return gathered;
}

} // namespace

PreparedLinkUser::~PreparedLinkUser() {
  wipe_secret(sealed_password);
}

std::expected<PreparedLinkUsers, AccountStoreError>
prepare_link_sync_users(const ApplicationCipher& cipher, std::vector<LinkRegisteredUserRow> rows,
                        bool two_byte_names, const LinkSyncDeadline& deadline,
                        const LinkSyncWorkers& workers) {
  // Rows never reached (after a failure) are wiped too.
  struct WipeAllPasswords {
    std::vector<LinkRegisteredUserRow>& rows;
    ~WipeAllPasswords() {
      for (LinkRegisteredUserRow& row : rows) {
        wipe_secret(row.password);
      }
    }
  } wipe{rows};

  auto run = std::make_shared<LinkUserPreparationRun>();
  run->cipher = &cipher;
  run->rows = &rows;
  run->deadline = &deadline;
  run->two_byte_names = two_byte_names;
  run->outcomes.resize(rows.size());
  if (workers.post) {
    const std::size_t helpers = std::min(workers.helpers, rows.empty() ? 0 : rows.size() - 1);
    for (std::size_t i = 0; i < helpers; ++i) {
      if (!workers.post([run] { work_on_link_users(*run); })) {
        break;
      }
    }
  }
  work_on_link_users(*run);
  {
    std::unique_lock lock(run->mutex);
    run->settled.wait(lock, [&] { return run->in_flight == 0; });
    run->closed = true;
  }
  if (run->thrown) {
    std::rethrow_exception(run->thrown);
  }
  if (run->failure) {
    return std::unexpected(std::move(run->failure->second));
  }
  return gather_link_users(rows, std::move(run->outcomes));
}

} // namespace kestrum
