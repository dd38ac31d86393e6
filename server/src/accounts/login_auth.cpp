/*
 * Turns each login or account operation into a job that owns its arguments and hands it to
 * run_blocking or run_password_work, which pick the limit it waits under. Most of these methods
 * are plain functions, not coroutines: the job is built during the call, so string views need to
 * stay valid only until the awaitable is returned, while the database work starts once it is
 * awaited. A job reports a store failure as an unexpected value, which the runner turns into
 * Storage; an outcome the caller must tell apart has to be returned as a value.
 * authenticate_unregistered alone decides a login without a job.
 */
#include "accounts/login_auth.hpp"

#include <cstring>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "mail/password_reissue_mail.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/accounts/account_deregistration.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/accounts/password_reissue.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "platform/processor_count.hpp"

namespace kestrum {

namespace {

// The password is held in a buffer that is wiped when the job is destroyed, wherever
// that happens.
SecretBytes secret_copy(std::string_view text) {
  SecretBytes copy(text.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(copy.data(), text.data(), text.size());
  }
  return copy;
}

} // namespace

// The fallback is 1 and not 0 because this number is the default database-job limit, and a limit
// without permits would let no plain job start.
std::uint64_t system_processor_count() noexcept {
  return available_parallelism().value_or(1);
}

// Examples: 1 processor gives half 0 and so 1 permit, 6 give 3, and 16 give half 8, cut to 4. The
// lower bound keeps password steps from waiting for a permit that does not exist.
std::uint64_t password_work_permits(std::uint64_t processors) noexcept {
  const std::uint64_t half = processors / 2;
  if (half == 0) {
    return 1;
  }
  return half > 4 ? 4 : half;
}

// Lookups by nick must go through this key, or a nick typed in another case would miss its
// account. The key can be longer than the nick: U+0130 takes two bytes in UTF-8, while its full
// lower-case mapping, i and a combining dot, takes three.
std::string login_nick_key(std::string_view nick) {
  return encoding::unicode_lowercase(nick);
}

// Both limits are made before the authority, so a count that is too large comes back as an error
// and no half-built authority exists. options is moved only in the last step, after its permit
// count has been read.
std::expected<LoginAuthority, SemaphoreError>
LoginAuthority::create(BlockingPool& pool, Database database, std::uint64_t password_permits,
                       LoginAuthorityOptions options) {
  auto password_work = AsyncSemaphore::create(password_permits);
  if (!password_work) {
    return std::unexpected(password_work.error());
  }
  auto database_jobs = AsyncSemaphore::create(options.database_job_permits);
  if (!database_jobs) {
    return std::unexpected(database_jobs.error());
  }
  return LoginAuthority(pool, std::move(database), password_permits, std::move(*password_work),
                        std::move(*database_jobs), std::move(options));
}

// Members are initialised in the order the class declares them, not in the order written here.
// client_software_ is built from the member database_, since the parameter has been moved from by
// then, so database_ must stay declared before it. The address window and the tally are created
// once here and shared by copies of the authority through their pointers.
LoginAuthority::LoginAuthority(BlockingPool& pool, Database database,
                               std::uint64_t password_permits, AsyncSemaphore password_work,
                               AsyncSemaphore database_jobs, LoginAuthorityOptions options)
    : pool_(&pool), operation_log_(std::move(options.operation_log)),
      database_(std::move(database)), tarnid_verifier_(std::move(options.tarnid_verifier)),
      mailer_(std::move(options.mailer)), password_permits_(password_permits), password_work_(std::move(password_work)),
      database_jobs_(std::move(database_jobs)),
      address_window_(std::make_shared<LoginRateBlockList>()),
      client_software_(std::make_shared<ClientSoftwareTally>(pool, database_)) {}

// password_work_ also serves as the shutdown mark: run_plain and authenticate_unregistered test it
// before doing anything. Closing database_jobs_ as well ends the wait of plain steps that had
// already passed that test.
void LoginAuthority::shut_down() const {
  password_work_.close();
  database_jobs_.close();
}

LoginStep<std::optional<RegisteredUserRecord>>
LoginAuthority::lookup_account(std::string_view nick) const {
  auto job = [db = database_, key = login_nick_key(nick)] { return load_registered_user(db, key); };
  return run_blocking(std::move(job));
}

LoginStep<std::optional<RegisteredUserRecord>>
LoginAuthority::find_registered_account(std::string_view nick) const {
  return lookup_account(nick);
}

// This one is a coroutine itself, so the authority and announce are used after the suspension and
// must still exist then. announce is called here, after the job has ended, and not inside the pool
// job.
boost::asio::awaitable<void>
LoginAuthority::expire_bans_at_login(std::int64_t now,
                                     const std::function<void(const BanRecord&)>& announce) const {
  auto job = [db = database_, now] { return remove_expired_bans(db, now); };
  std::expected<std::vector<BanRecord>, LoginAuthorityError> removed =
      co_await run_blocking(std::move(job));
  if (!removed) {
    DiagnosticLine("OPENNAP_BAN_EXPIRY_DEGRADED persistence").emit();
    co_return;
  }
  // The bans have already left the store here, so an announce that throws would end the loop and
  // leave the remaining ones unannounced.
  for (const BanRecord& ban : *removed) {
    announce(ban);
  }
}

LoginStep<bool> LoginAuthority::is_friend_account(const AccountId& account) const {
  // The kestrum:: prefix is needed: inside the class the bare name finds the member function,
  // which hides the store function of the same name. The same holds for the other qualified calls
  // below.
  auto job = [db = database_, account] { return kestrum::is_friend_account(db, account); };
  return run_blocking(std::move(job));
}

LoginStep<bool> LoginAuthority::lookup_nick_state(const AccountId& account) const {
  return is_friend_account(account);
}

LoginStep<bool> LoginAuthority::set_friend_account(const AccountId& account, bool on) const {
  auto job = [db = database_, account, on] { return kestrum::set_friend_account(db, account, on); };
  return run_blocking(std::move(job));
}

LoginStep<std::vector<std::string>> LoginAuthority::list_friend_accounts() const {
  auto job = [db = database_] { return list_friend_account_names(db); };
  return run_blocking(std::move(job));
}

LoginStep<std::optional<AccountSummary>>
LoginAuthority::lookup_who_was(std::string_view nick) const {
  auto job = [db = database_, key = login_nick_key(nick)] { return load_account_summary(db, key); };
  return run_blocking(std::move(job));
}

LoginStep<void> LoginAuthority::record_login(const AccountId& account, const IpAddress& address,
                                             std::uint64_t now) const {
  auto job = [db = database_, account, address, now] {
    return record_last_address(db, account, address, now);
  };
  return run_blocking(std::move(job));
}

LoginStep<void> LoginAuthority::record_ban_attempt(std::string_view ban_id,
                                                   std::string_view user_name,
                                                   std::string_view address,
                                                   std::int64_t now) const {
  // The strings are built from whole views, so a ban id keeps its full length even when it
  // contains zero bytes.
  auto job = [db = database_, ban_id = std::string(ban_id), user_name = std::string(user_name),
              address = std::string(address),
              now] { return kestrum::record_ban_attempt(db, ban_id, user_name, address, now); };
  return run_blocking(std::move(job));
}

LoginStep<void> LoginAuthority::set_password(const AccountId& account, std::string password,
                                             std::string_view actor) const {
  auto job = [db = database_, account, secret = std::move(password),
              actor = std::string(actor)]() mutable {
    auto stored = set_account_password(db, account, secret, actor);
    // The wipe has to follow the store call, which still reads the secret; a refusal is held in
    // stored and passes through here too.
    wipe_secret(secret);
    return stored;
  };
  return run_blocking(std::move(job));
}

LoginStep<void> LoginAuthority::unregister_account(const AccountId& account,
                                                   std::string_view actor,
                                                   DeletionVersion version) const {
  auto job = [db = database_, account, actor = std::string(actor), version] {
    return deregister_account(db, account, actor, version);
  };
  return run_blocking(std::move(job));
}

LoginStep<void> LoginAuthority::store_user_mode_state(const AccountId& account,
                                                      std::uint64_t mode_bits,
                                                      WallopPreference wallops) const {
  // The preference is reduced to one flag, true for Hidden and false for anything else.
  auto job = [db = database_, account, mode_bits, hidden = wallops == WallopPreference::Hidden] {
    return set_user_modes(db, account, mode_bits, hidden);
  };
  return run_blocking(std::move(job));
}

LoginStep<std::uint64_t> LoginAuthority::count_accounts_below_level(UserLevel level) const {
  auto job = [db = database_, level] { return count_registered_below_level(db, level); };
  return run_blocking(std::move(job));
}

LoginStep<std::vector<PresentAccount>> LoginAuthority::list_registered_accounts() const {
  auto job = [db = database_] { return list_present_accounts(db); };
  return run_blocking(std::move(job));
}

LoginStep<std::vector<ClientSoftwareStat>> LoginAuthority::client_software_stats() const {
  // Counts may still wait in memory, so the same job writes them before it reads the table; in the
  // other order the newest logins would be missing. The job holds its own pointer to the tally,
  // which keeps it alive until the job ends.
  auto job = [db = database_, tally = client_software_] {
    (void)tally->write_waiting(); // a failure is written by the tally; the rows are read anyway
    return list_client_software_stats(db);
  };
  return run_blocking(std::move(job));
}

void LoginAuthority::record_client_software(std::string_view client_software) const {
  client_software_->count(client_software);
}

// Lookup and verification share one job and one password-work permit, so the answer for an
// unregistered nick waits in the password queue as well.
LoginStep<bool> LoginAuthority::check_password(HandlerSlotScope* slot, std::string_view nick,
                                               std::string_view password) const {
  auto job = [db = database_, key = login_nick_key(nick),
              password = secret_copy(password)]() -> std::expected<bool, AccountStoreError> {
    auto account = load_registered_user(db, key);
    if (!account) {
      return std::unexpected(std::move(account.error()));
    }
    if (!*account) {
      return true; // a nick that is not registered passes
    }
    auto check = verify_registered_password(db, (*account)->id, password.view());
    if (!check) {
      return std::unexpected(std::move(check.error()));
    }
    // A wrong password is an ordinary false; only a failed read or verification becomes an error.
    return check->is_accepted();
  };
  return run_password_work(slot, std::move(job));
}

LoginStep<LoginCheckOutcome> LoginAuthority::authenticate(HandlerSlotScope* slot,
                                                          LoginCheckRequest request) const {
  // These fields are set before the request is moved into the job, and they overwrite whatever the
  // caller put there.
  request.nick_key = login_nick_key(request.nick);
  request.database = database_;
  request.operation_log = operation_log_;
  request.tarnid_verifier = tarnid_verifier_;
  request.login_rate_list = address_window_;
  auto job = [request = std::move(
                  request)]() mutable -> std::expected<LoginCheckOutcome, AccountStoreError> {
    LoginCheckOutcome outcome = run_registered_login_check(std::move(request));
    // The check reports a store failure as one alternative of its outcome. Without this step the
    // runner would take it for a successful job and the caller would receive Failed in place of
    // Storage.
    if (auto* failed = std::get_if<LoginCheckOutcome::Failed>(&outcome.value)) {
      return std::unexpected(std::move(failed->error));
    }
    return outcome;
  };
  return run_password_work(slot, std::move(job));
}

std::expected<LoginCheckOutcome, LoginAuthorityError>
LoginAuthority::authenticate_unregistered(LoginCheckRequest request, LoginBanRead ban) const {
  // No permit is requested on this path, so a shutdown would go unnoticed without this test. The
  // request goes no further in that case, so its password is wiped here.
  if (password_work_.is_closed()) {
    wipe_secret(request.password);
    return std::unexpected(LoginAuthorityError::VerifierUnavailable);
  }
  // Only the address window is filled in; the request's other fields reach the check as the caller
  // set them.
  request.login_rate_list = address_window_;
  LoginCheckOutcome outcome = check_unregistered_login(std::move(request), std::move(ban));
  if (std::holds_alternative<LoginCheckOutcome::Failed>(outcome.value)) {
    return std::unexpected(LoginAuthorityError::Storage);
  }
  return outcome;
}

LoginStep<AccountId> LoginAuthority::register_account(HandlerSlotScope* slot,
                                                      RegisterAccountRequest request) const {
  // Each copy of the request wipes its password when it goes, also when the job never
  // runs.
  struct WipedRegistration {
    RegisterAccountRequest request;
    // Declaring a destructor leaves the struct without an implicit move constructor, so moving the
    // job copies the request and the copy left behind wipes its own password.
    ~WipedRegistration() { wipe_secret(request.password); }
  };
  auto job = [db = database_, held = WipedRegistration{std::move(request)}]() mutable {
    return kestrum::register_account(db, std::move(held.request));
  };
  return run_password_work(slot, std::move(job));
}

LoginStep<LoginAuthority::PasswordStoreOutcome>
LoginAuthority::change_password(HandlerSlotScope* slot, const AccountId& account,
                                std::string password, bool claim_empty) const {
  auto job = [db = database_, account, password = secret_copy(password),
              claim_empty]() -> std::expected<PasswordStoreOutcome, AccountStoreError> {
    auto changed = change_account_password(db, account, password.view(), claim_empty);
    if (changed) {
      return *changed ? PasswordStoreOutcome::Unchanged : PasswordStoreOutcome::Stored;
    }
    // These refusals are returned as values because the runner reduces an error to Storage, and
    // the caller could no longer tell a missing account from a refused password.
    switch (changed.error().kind) {
    case AccountStoreError::Kind::AccountNotFound:
    case AccountStoreError::Kind::InvalidStoredAccount:
      return PasswordStoreOutcome::AccountState;
    case AccountStoreError::Kind::InvalidPassword:
      return PasswordStoreOutcome::Refused;
    default:
      return std::unexpected(std::move(changed.error()));
    }
  };
  // The job took its own copy when the lambda was built, so this string can be wiped before the
  // job runs. Wiping it any earlier would spoil the password being stored.
  wipe_secret(password);
  return run_password_work(slot, std::move(job));
}

LoginStep<bool> LoginAuthority::send_password_reissue_mail(HandlerSlotScope* slot,
                                                           std::string_view target,
                                                           std::string_view actor,
                                                           ProtocolLanguage language,
                                                           std::uint64_t now) const {
  // The lookup uses the lower-case key, while target keeps the spelling the caller gave for the
  // audit record. The copied mailer pointer keeps the mailer alive while the job runs, and may be
  // null.
  auto job = [db = database_, log = operation_log_, mailer = mailer_,
              request = PasswordReissueRequest{UserLevel::Elite, login_nick_key(target), language,
                                               now, std::string(actor)},
              target = std::string(target)]() -> std::expected<bool, AccountStoreError> {
    const MailReissueOutcome outcome = reissue_password_by_mail(db, mailer.get(), request);
    // Every outcome other than Issued becomes false and is audited as a failure. The job returns
    // no error of its own, so the caller sees true, false or VerifierUnavailable, not Storage.
    const bool sent = outcome == MailReissueOutcome::Issued;
    // The audit record is written after the attempt, in the same job, so it carries the real
    // result. Its own result is dropped: a failed audit write does not change the answer.
    if (log) {
      (void)log->record_audit(request.actor, AuditAction::AdminPasswordReissueMailed, target,
                              sent ? AuditOutcome::Success : AuditOutcome::Failure, std::nullopt);
    }
    return sent;
  };
  return run_password_work(slot, std::move(job));
}

} // namespace kestrum
