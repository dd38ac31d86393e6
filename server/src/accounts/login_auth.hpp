#pragma once

// The login authority: the one way the login path and the account commands reach the
// account database. Every step is an asynchronous operation that hands one short job to
// the blocking-work pool, waits for it and gives back a small result; the authority
// keeps no map of users of its own, every answer comes from the database.
//
// Two limits bound the jobs:
//   - the database-job limit, P permits (P = the processors the system reports, 1 when
//     it does not say), for every plain job;
//   - the password-work limit, W permits (`password_work_permits`: P / 2, within 1..4),
//     for the jobs that hash or verify passwords.
// Both are fair: further steps wait in the order in which they asked. A job owns its
// permit, a clone of the database handle and copies of its arguments, and releases the
// permit when it ends; a step whose caller stops waiting (its coroutine is cancelled or
// destroyed) leaves its job running to its end, and the job's result is dropped.
//
// The password-work limit bounds whole password jobs (a login check runs up to a few
// Argon2 computations plus its reads and writes). It sits in front of the Argon2 bound of
// persistence/passwords/password_hash.hpp, which counts single computations of the whole process
// (the administration side and imports hash outside this authority). The two never
// deadlock: the authority's permit is taken before the job starts and an Argon2 slot only
// inside it, one computation at a time, never the other way round; and a job holds at
// most one Argon2 slot at once. Since W <= 4 and the Argon2 bound is the hardware thread
// count, on any machine with four threads or more the authority's limit is the one that
// binds for logins, and the Argon2 bound only adds the other hashing work to the count.
//
// Password steps lend the caller's handler-slot permit back while they wait (see
// handler_slot.hpp): the slot is given up before the password-work permit is asked for
// and taken again only after the job has ended and released its permit, so a step never
// holds a slot while it waits for password work. While it waits, other events may run;
// after it, the caller holds the slot again. A null scope means the task holds no slot.
//
// Errors: LoginAuthorityError (protocol/frames/error_texts.hpp) `Storage` when the store
// operation failed (its error is dropped), `VerifierUnavailable` when the job could not
// be started (a limit was closed, the pool refused it) or did not finish (it threw).
// Callers treat both alike. No step retries.
//
// Nicks are looked up by their key (`login_nick_key`): every character replaced by its
// full Unicode lower-case mapping, nothing else. An authority is a small value; copies
// share both limits, the address window and the pool, which must outlive every step.
// Thread-safe.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "accounts/client_software_tally.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "accounts/registered_login_check.hpp"
#include "accounts/vantrel_tarnid.hpp"
#include "async/async_semaphore.hpp"
#include "async/blocking_pool.hpp"
#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "mail/smtp_mailer.hpp"
#include "observability/operation_log.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/accounts/account_deregistration.hpp"
#include "persistence/accounts/account_registration.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "protocol/frames/error_texts.hpp"
#include "runtime/handler_slot.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

using LoginAuthorityError = protocol::LoginVerifierError;

template <class T>
using LoginStep = boost::asio::awaitable<std::expected<T, LoginAuthorityError>>;

// The processors the system reports for this process (its CPU affinity: under
// `taskset` the confined set, as the event loops count them), 1 when it does not say.
[[nodiscard]] std::uint64_t system_processor_count() noexcept;
// W for `processors`: processors / 2, but 1 when that is 0 and 4 when it is more.
[[nodiscard]] std::uint64_t password_work_permits(std::uint64_t processors) noexcept;
// The account lookup key of a nick (Unicode lower case, no other normalisation).
[[nodiscard]] std::string login_nick_key(std::string_view nick);

// A job of the authority: runs on a pool thread, answers the store operation's result.
template <class Job>
concept LoginAuthorityJob = requires(Job& job) {
  { job().has_value() } -> std::convertible_to<bool>;
  { job().error() } -> std::convertible_to<const AccountStoreError&>;
};
template <LoginAuthorityJob Job>
using login_job_value_t = typename std::invoke_result_t<Job&>::value_type;

struct LoginAuthorityOptions {
  // Records the audit events of the credential job; none records nothing.
  std::optional<OperationLog> operation_log{};
  // The login-by-key check the credential job tries; null: login by key is not tried.
  std::shared_ptr<const TarnidVerifier> tarnid_verifier{};
  // The relay client of the password reissue mail; null: every reissue answers that SMTP
  // is not configured.
  std::shared_ptr<const SmtpMailer> mailer{};
  // P; the database-job limit.
  std::uint64_t database_job_permits = system_processor_count();
};

namespace login_auth_detail {

// Runs `job` on the pool with `permit` moved into it and maps its outcome.
template <class Value, class Job>
LoginStep<Value> run_job(BlockingPool* pool, SemaphorePermit permit, Job job) {
  auto work = [permit = std::move(permit),
               job = std::move(job)]() mutable -> std::expected<Value, AccountStoreError> {
    std::expected<Value, AccountStoreError> result = job();
    // Released when the job ends, not when the awaiting step resumes.
    permit.release();
    return result;
  };
  std::optional<std::expected<Value, AccountStoreError>> finished;
  try {
    finished.emplace(co_await pool->run(std::move(work)));
  } catch (...) {
    // The pool refused the job, or the job threw: it did not finish.
  }
  if (!finished) {
    co_return std::unexpected(LoginAuthorityError::VerifierUnavailable);
  }
  if (!finished->has_value()) {
    co_return std::unexpected(LoginAuthorityError::Storage);
  }
  if constexpr (std::is_void_v<Value>) {
    co_return std::expected<void, LoginAuthorityError>();
  } else {
    co_return std::move(**finished);
  }
}

template <class Value, class Job>
LoginStep<Value> run_plain(BlockingPool* pool, AsyncSemaphore password_work,
                           AsyncSemaphore database_jobs, Job job) {
  // A closed password-work limit means the service is shutting down: no new jobs.
  if (password_work.is_closed()) {
    co_return std::unexpected(LoginAuthorityError::VerifierUnavailable);
  }
  std::optional<SemaphorePermit> permit = co_await database_jobs.acquire();
  if (!permit) {
    co_return std::unexpected(LoginAuthorityError::VerifierUnavailable);
  }
  co_return co_await run_job<Value>(pool, std::move(*permit), std::move(job));
}

template <class Value, class Job>
LoginStep<Value> run_password(BlockingPool* pool, AsyncSemaphore password_work,
                              HandlerSlotScope* slot, Job job) {
  std::optional<HandlerSlot> lent = HandlerSlot::suspend_current(slot);
  std::expected<Value, LoginAuthorityError> outcome =
      std::unexpected(LoginAuthorityError::VerifierUnavailable);
  std::optional<SemaphorePermit> permit = co_await password_work.acquire();
  if (permit) {
    outcome = co_await run_job<Value>(pool, std::move(*permit), std::move(job));
  }
  if (lent) {
    SemaphorePermit again = co_await lent->acquire();
    HandlerSlot::resume(slot, std::move(again));
  }
  co_return outcome;
}

} // namespace login_auth_detail

class LoginAuthority {
public:
  // An authority over `database` with `password_permits` units of password work (W).
  // PermitCountTooLarge when W or P exceeds AsyncSemaphore::max_permits.
  [[nodiscard]] static std::expected<LoginAuthority, SemaphoreError>
  create(BlockingPool& pool, Database database, std::uint64_t password_permits,
         LoginAuthorityOptions options = {});

  // ---- Plain steps (database-job limit) ------------------------------------------------

  // The registered account of `nick`, or none.
  [[nodiscard]] LoginStep<std::optional<RegisteredUserRecord>>
  lookup_account(std::string_view nick) const;
  // The same question, asked by the nickname check.
  [[nodiscard]] LoginStep<std::optional<RegisteredUserRecord>>
  find_registered_account(std::string_view nick) const;
  // True when the account is registered and marked as a friend.
  [[nodiscard]] LoginStep<bool> is_friend_account(const AccountId& account) const;
  // The same question, as the settings query and the share gates ask it.
  [[nodiscard]] LoginStep<bool> lookup_nick_state(const AccountId& account) const;
  // Marks (`on`) or unmarks the account as a friend; true when the mark changed. An
  // account that is not registered is a store failure.
  [[nodiscard]] LoginStep<bool> set_friend_account(const AccountId& account, bool on) const;
  // The names of the registered friend accounts, in name-key order.
  [[nodiscard]] LoginStep<std::vector<std::string>> list_friend_accounts() const;
  // Name, level, last IPv4 address and last-seen time of the registered `nick`, or none.
  [[nodiscard]] LoginStep<std::optional<AccountSummary>>
  lookup_who_was(std::string_view nick) const;
  // Records where (`address`) and when (`now`, Unix seconds) the account logged in.
  [[nodiscard]] LoginStep<void> record_login(const AccountId& account, const IpAddress& address,
                                             std::uint64_t now) const;
  // Counts one attempt of a banned party on ban `ban_id` (16 bytes) at `now`.
  [[nodiscard]] LoginStep<void> record_ban_attempt(std::string_view ban_id,
                                                   std::string_view user_name,
                                                   std::string_view address,
                                                   std::int64_t now) const;
  // Gives the account the password `password` at once, with `actor` recorded as who set
  // it (set_account_password, persistence/accounts/password_reissue.hpp, with its refusals as
  // errors); the password is wiped once the job has run.
  [[nodiscard]] LoginStep<void> set_password(const AccountId& account, std::string password,
                                             std::string_view actor) const;
  // Deregisters the account; `actor` is recorded as who did it, `version` says how the
  // deletion moves the account's version (deregister_account).
  [[nodiscard]] LoginStep<void> unregister_account(const AccountId& account,
                                                   std::string_view actor,
                                                   DeletionVersion version) const;
  // Stores the account's user mode bits and wallop preference.
  [[nodiscard]] LoginStep<void> store_user_mode_state(const AccountId& account,
                                                      std::uint64_t mode_bits,
                                                      WallopPreference wallops) const;
  // The number of registered accounts whose level is lower than `level`.
  [[nodiscard]] LoginStep<std::uint64_t> count_accounts_below_level(UserLevel level) const;
  // Every registered account with its level, in name-key order.
  [[nodiscard]] LoginStep<std::vector<PresentAccount>> list_registered_accounts() const;
  // Logins per client program, fewest first, ties in insertion order.
  [[nodiscard]] LoginStep<std::vector<ClientSoftwareStat>> client_software_stats() const;
  // Counts one login of the client program `client_software`, written soon after with
  // the counts beside it (client_software_tally.hpp); the login does not wait for it.
  // `client_software_stats` reads every count made before it.
  void record_client_software(std::string_view client_software) const;

  // The first step of every login: removes, in one transaction, every ban whose expiry
  // lies after 0 and before `now` (Unix seconds) and hands each removed ban to
  // `announce`, in order of banned-at time and then id, so operators learn which bans
  // ended before the login is compared with the ban list. A ban expiring at `now` stays
  // until a later second. When the job fails it writes "OPENNAP_BAN_EXPIRY_DEGRADED
  // persistence", removes nothing and announces nothing; the login goes on either way.
  // `announce` must outlive the awaited step.
  [[nodiscard]] boost::asio::awaitable<void>
  expire_bans_at_login(std::int64_t now,
                       const std::function<void(const BanRecord&)>& announce) const;

  // ---- Password steps (password-work limit, slot lent back) ----------------------------

  // True when `nick` has no registered account, or `password` is its password (an
  // outdated stored hash is upgraded on the way).
  [[nodiscard]] LoginStep<bool> check_password(HandlerSlotScope* slot, std::string_view nick,
                                               std::string_view password) const;
  // The credential check of one login (registered_login_check.hpp), run with this
  // authority's database, operation log, login-by-key check and address window (those
  // fields of `request` are replaced, and its nick key is computed from its nick). A
  // check that ended in a store failure is `Storage`; any other outcome is returned as
  // it is.
  [[nodiscard]] LoginStep<LoginCheckOutcome> authenticate(HandlerSlotScope* slot,
                                                          LoginCheckRequest request) const;
  // The same check for a nick without an account whose ban the login's account job read
  // already (check_unregistered_login): decided at once on the calling thread, with this
  // authority's address window, one hop to the pool and back fewer. The answers are
  // those of `authenticate`: a failed ban read is `Storage`, and after shut_down every
  // check is `VerifierUnavailable`. Only for a request without a common password.
  [[nodiscard]] std::expected<LoginCheckOutcome, LoginAuthorityError>
  authenticate_unregistered(LoginCheckRequest request, LoginBanRead ban) const;

  // Writes the account of a registration (persistence/accounts/account_registration.hpp) and
  // answers its id. Any store refusal is `Storage`.
  [[nodiscard]] LoginStep<AccountId> register_account(HandlerSlotScope* slot,
                                                      RegisterAccountRequest request) const;
  // Stores `password` (bytes as the client sent them) as the account's password, or with
  // `claim_empty` claims an account whose credential is the empty legacy password
  // (persistence/accounts/password_change.hpp). The store's refusals are answers, not errors:
  // AccountState for an account that is gone or whose stored credential is unusable,
  // Refused for a password the store does not take. The password is wiped.
  enum class PasswordStoreOutcome : std::uint8_t { Stored, Unchanged, AccountState, Refused };
  [[nodiscard]] LoginStep<PasswordStoreOutcome> change_password(HandlerSlotScope* slot,
                                                                const AccountId& account,
                                                                std::string password,
                                                                bool claim_empty) const;
  // Mails a temporary password to the recovery address of `target` (admin/
  // password_reissue_mail.hpp) for an account up to Elite, and records
  // "admin.password.reissue.mailed" by `actor` when the authority has an operation log.
  // True when the mail went out.
  [[nodiscard]] LoginStep<bool> send_password_reissue_mail(HandlerSlotScope* slot,
                                                           std::string_view target,
                                                           std::string_view actor,
                                                           ProtocolLanguage language,
                                                           std::uint64_t now) const;

  // ---- The two job runners, for steps of other modules ---------------------------------

  // Runs `job` under the database-job limit (refused at once once the authority is shut
  // down).
  template <LoginAuthorityJob Job>
  [[nodiscard]] LoginStep<login_job_value_t<Job>> run_blocking(Job job) const {
    return login_auth_detail::run_plain<login_job_value_t<Job>>(pool_, password_work_,
                                                                database_jobs_, std::move(job));
  }
  // Runs `job` under the password-work limit, lending `slot`'s permit back meanwhile.
  template <LoginAuthorityJob Job>
  [[nodiscard]] LoginStep<login_job_value_t<Job>> run_password_work(HandlerSlotScope* slot,
                                                                    Job job) const {
    return login_auth_detail::run_password<login_job_value_t<Job>>(pool_, password_work_, slot,
                                                                   std::move(job));
  }

  // Closes both limits (service shutdown): waiting steps and later steps answer
  // `VerifierUnavailable`; running jobs finish.
  void shut_down() const;

  [[nodiscard]] const Database& database() const noexcept { return database_; }
  // The login-by-key check of the credential job; null when not configured.
  [[nodiscard]] const std::shared_ptr<const TarnidVerifier>& tarnid_verifier() const noexcept {
    return tarnid_verifier_;
  }
  [[nodiscard]] std::uint64_t password_permits() const noexcept { return password_permits_; }
  // The address window the credential job consults; the login path adds to it.
  [[nodiscard]] const std::shared_ptr<LoginRateBlockList>& address_window() const noexcept {
    return address_window_;
  }

private:
  LoginAuthority(BlockingPool& pool, Database database, std::uint64_t password_permits,
                 AsyncSemaphore password_work, AsyncSemaphore database_jobs,
                 LoginAuthorityOptions options);

  BlockingPool* pool_;
  std::optional<OperationLog> operation_log_;
  Database database_;
  std::shared_ptr<const TarnidVerifier> tarnid_verifier_;
  std::shared_ptr<const SmtpMailer> mailer_;
  std::uint64_t password_permits_;
  AsyncSemaphore password_work_;
  AsyncSemaphore database_jobs_;
  std::shared_ptr<LoginRateBlockList> address_window_;
  std::shared_ptr<ClientSoftwareTally> client_software_;
};

} // namespace kestrum
