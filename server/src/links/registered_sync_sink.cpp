// The registered sync sink's reads (all but the initial snapshot): what a linked server
// is told of this server's local users, its registered accounts and their points.

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/links/link_credential_check.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

// A sealed password holds a 12-byte nonce before its ciphertext and tag.
constexpr std::size_t kSealedNonceBytes = 12;

// The notice of `account`: its password opened with `cipher` and written in the link's
// credential form, and its balance read over `lease` (without one after the
// "registered-notice-points" line when it does not read). RegisteredNoticePassword for
// a password that is missing, too short or does not open.
std::expected<RegisteredNotice, RegisteredSyncError>
notice_of(ConnectionLease& lease, const ApplicationCipher& cipher, LinkSyncAccount account) {
  const std::optional<std::string>& sealed = account.password_ciphertext;
  if (!sealed || sealed->size() <= kSealedNonceBytes) {
    return std::unexpected(RegisteredSyncError::RegisteredNoticePassword);
  }
  auto password = open_sealed_secret(cipher, *sealed);
  if (!password) {
    return std::unexpected(RegisteredSyncError::RegisteredNoticePassword);
  }
  // The same link form the credential check compares with: a legacy-encoded account's
  // bytes go as stored, a raw one's in the legacy encoding.
  std::string encoded = encode_link_credential_text(password->view(), account.rozuzudo_encoded);
  RegisteredNotice notice{.account = std::move(account),
                          .credential = SecretBytes::take(encoded),
                          .points = std::nullopt,
                          .present = true};
  if (auto balance = kestrum::load_point_balance(lease, notice.account.id); balance) {
    notice.points = *balance;
  } else {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
        .field("error_id", "registered-notice-points")
        .emit();
  }
  return notice;
}

} // namespace

std::string_view error_text(RegisteredSyncError error) noexcept {
  switch (error) {
  case RegisteredSyncError::RegisteredBalanceAccount:
    return "registered-balance-account";
  case RegisteredSyncError::RegisteredBalance:
    return "registered-balance";
  case RegisteredSyncError::PointBalances:
    return "point-balances";
  case RegisteredSyncError::RegisteredNotice:
    return "registered-notice";
  case RegisteredSyncError::RegisteredCredentialCipher:
    return "registered-credential-cipher";
  case RegisteredSyncError::RegisteredNoticePassword:
    return "registered-notice-password";
  case RegisteredSyncError::RegisteredActivityRead:
    return "registered-activity";
  case RegisteredSyncError::OnlineUserRead:
    return "online-user-read";
  case RegisteredSyncError::OnlineUserAccount:
    return "online-user-account";
  case RegisteredSyncError::OnlineUserPoints:
    return "online-user-points";
  case RegisteredSyncError::OnlineIpv6:
    return "online-ipv6";
  case RegisteredSyncError::RegisteredEmail:
    return "registered-email";
  case RegisteredSyncError::DatabaseRevision:
    return "database-revision";
  case RegisteredSyncError::ChannelRevision:
    return "channel-revision";
  case RegisteredSyncError::ShareEpoch:
    return "share-epoch";
  case RegisteredSyncError::ShareMutationInProgress:
    return "share-mutation-in-progress";
  case RegisteredSyncError::SessionRegistryRead:
    return "session-registry";
  case RegisteredSyncError::RegisteredSnapshot:
    return "registered-snapshot";
  case RegisteredSyncError::BanSnapshot:
    return "ban-snapshot";
  case RegisteredSyncError::OnlineSnapshot:
    return "online-snapshot";
  case RegisteredSyncError::RemoteOnlineSnapshot:
    return "remote-online-snapshot";
  case RegisteredSyncError::OnlineAccountUnsynchronizable:
    return "online-account-unsynchronizable";
  case RegisteredSyncError::ShareTotals:
    return "share-totals";
  case RegisteredSyncError::InitialSyncRevisionChanged:
    return "initial-sync-revision-changed";
  case RegisteredSyncError::FilenameBlocks:
    return "filename-blocks";
  }
  return "unknown";
}

OnlineExtension RegisteredSyncSink::online_extension(std::string_view name,
                                                     const std::string& key) const {
  OnlineExtension extension;
  if (const auto reader = handles_.consent_state ? handles_.consent_state->upgrade() : nullptr; reader && *reader) {
    extension.consent_state = (*reader)(name);
  }
  extension.ipv6 = handles_.sessions->user_ipv6_address(key);
  extension.terminals = handles_.sessions->terminal_views_by_username(key);
  extension.arrival = handles_.sessions->is_user_online(key).second;
  if (const std::optional<SessionSnapshot> preferred = handles_.sessions->snapshot_by_username(key)) {
    extension.shares = handles_.sessions->share_figures_of(preferred->handle);
  }
  return extension;
}

std::vector<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>>
RegisteredSyncSink::read_online_users(std::span<const std::string> user_names) const {
  using Read = std::expected<std::optional<OnlineUserView>, RegisteredSyncError>;
  std::vector<Read> reads;
  reads.reserve(user_names.size());
  if (!handles_.sessions) {
    reads.assign(user_names.size(), std::unexpected(RegisteredSyncError::OnlineUserRead));
    return reads;
  }
  bool any_account = false;
  for (std::optional<LifecycleSnapshot>& terminal :
       handles_.sessions->lifecycle_snapshots_by_username(user_names)) {
    if (!terminal) {
      reads.emplace_back();
      continue;
    }
    any_account = any_account || terminal->account.has_value();
    reads.emplace_back(OnlineUserView{.terminal = std::move(*terminal)});
  }
  if (any_account) {
    read_online_accounts(reads);
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i] && *reads[i]) {
      OnlineUserView& view = **reads[i];
      view.extension = online_extension(view.terminal.name, nick_key(user_names[i]));
    }
  }
  return reads;
}

void RegisteredSyncSink::read_online_accounts(
    std::vector<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>>& reads) const {
  // Fails every registered terminal's read that is still standing.
  auto fail_all = [&reads](RegisteredSyncError error) {
    for (auto& read : reads) {
      if (read && *read && (*read)->terminal.account) {
        read = std::unexpected(error);
      }
    }
  };
  if (!repository_) {
    fail_all(RegisteredSyncError::OnlineUserAccount);
    return;
  }
  // One leased connection runs its kept statements for every user of the run: a login of
  // a registered user waits on these reads before the links hear of it, and opening a
  // connection parses the schema, as compiling a statement parses its text.
  auto connection = repository_->database().lease_connection();
  if (!connection) {
    fail_all(RegisteredSyncError::OnlineUserAccount);
    return;
  }
  // The cipher is read before the transaction (its first use may create the secret in a
  // write transaction of its own); only a present account needs it.
  auto cipher = get_or_create_application_secret(*connection);
  // One read transaction for the whole run instead of a lock taken per statement.
  auto transaction = Transaction::deferred(connection->connection());
  if (!transaction) {
    fail_all(RegisteredSyncError::OnlineUserAccount);
    return;
  }
  for (auto& read : reads) {
    if (!read || !*read || !(*read)->terminal.account) {
      continue;
    }
    OnlineUserView& view = **read;
    auto account = load_link_sync_account(*connection, *view.terminal.account);
    if (!account) {
      read = std::unexpected(RegisteredSyncError::OnlineUserAccount);
      continue;
    }
    // An account deregistered since the login is sent as an unregistered user.
    if (!*account) {
      continue;
    }
    if (!cipher) {
      read = std::unexpected(RegisteredSyncError::RegisteredCredentialCipher);
      continue;
    }
    auto balance = kestrum::load_point_balance(*connection, (*account)->id);
    if (!balance) {
      read = std::unexpected(RegisteredSyncError::OnlineUserPoints);
      continue;
    }
    view.account = std::move(*account);
    view.cipher.emplace(*cipher);
    view.points = *balance;
  }
  // A read-only transaction: ending it cannot lose anything, and the lease goes back
  // either way.
  (void)transaction->commit();
}

std::expected<std::map<std::string, OnlineExtension, std::less<>>, RegisteredSyncError>
RegisteredSyncSink::collect_online_extensions() const {
  if (!handles_.sessions) {
    return std::unexpected(RegisteredSyncError::OnlineIpv6);
  }
  std::map<std::string, OnlineExtension, std::less<>> extensions;
  for (const OnlineUserRecord& user : handles_.sessions->sorted_online_names()) {
    std::string key = nick_key(user.name);
    OnlineExtension extension = online_extension(user.name, key);
    extensions.insert_or_assign(std::move(key), std::move(extension));
  }
  return extensions;
}

std::expected<std::optional<StoredPointBalance>, RegisteredSyncError>
RegisteredSyncSink::read_verified_point_balance(std::string_view user_name,
                                                std::string_view credential) const {
  if (!repository_) {
    return std::unexpected(RegisteredSyncError::RegisteredBalanceAccount);
  }
  const Database& database = repository_->database();
  auto account = verify_link_credential(database, user_name, credential);
  if (!account) {
    return std::unexpected(RegisteredSyncError::RegisteredBalanceAccount);
  }
  if (!*account) {
    return std::optional<StoredPointBalance>{};
  }
  auto balance = kestrum::load_point_balance(database, **account);
  if (!balance) {
    return std::unexpected(RegisteredSyncError::RegisteredBalance);
  }
  return *balance;
}

std::expected<std::map<AccountId, StoredPointBalance>, RegisteredSyncError>
RegisteredSyncSink::load_point_balances() const {
  if (!repository_) {
    return std::unexpected(RegisteredSyncError::PointBalances);
  }
  auto balances = kestrum::load_point_balances(repository_->database());
  if (!balances) {
    return std::unexpected(RegisteredSyncError::PointBalances);
  }
  return std::move(*balances);
}

std::expected<std::optional<RegisteredNotice>, RegisteredSyncError>
RegisteredSyncSink::read_registered_notice(const RegisteredAccountKey& key) const {
  if (!repository_) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  const Database& database = repository_->database();
  // One leased connection for the notice's write and reads: opening one each (the schema
  // parsed again) would be most of a notice's cost, and a batch of changes runs many.
  auto lease = database.lease_connection();
  if (!lease) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  auto account = touch_registered_notice(*lease, key);
  if (!account) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  if (!*account) {
    return std::optional<RegisteredNotice>{};
  }
  auto cipher = get_or_create_application_secret(*lease);
  if (!cipher) {
    return std::unexpected(RegisteredSyncError::RegisteredCredentialCipher);
  }
  auto notice = notice_of(*lease, *cipher, std::move(**account));
  if (!notice) {
    return std::unexpected(notice.error());
  }
  return std::optional<RegisteredNotice>(std::move(*notice));
}

std::expected<RegisteredNoticePage, RegisteredSyncError>
RegisteredSyncSink::read_registered_page(std::optional<AccountId> after, std::uint16_t limit,
                                         std::span<const AccountId> skip,
                                         std::span<const AccountId> only) const {
  if (!repository_) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  auto lease = repository_->database().lease_connection();
  if (!lease) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  auto accounts = load_link_sync_accounts_after(lease->connection(), after, limit);
  if (!accounts) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  RegisteredNoticePage page;
  page.end = accounts->size() < limit;
  if (accounts->empty()) {
    return page;
  }
  page.last = accounts->back().id;
  auto cipher = get_or_create_application_secret(*lease);
  if (!cipher) {
    return std::unexpected(RegisteredSyncError::RegisteredCredentialCipher);
  }
  for (LinkSyncAccount& account : *accounts) {
    if (std::ranges::binary_search(skip, account.id) ||
        (!only.empty() && !std::ranges::binary_search(only, account.id))) {
      continue;
    }
    auto notice = notice_of(*lease, *cipher, std::move(account));
    if (notice) {
      page.notices.push_back(std::move(*notice));
    } else if (notice.error() == RegisteredSyncError::RegisteredNoticePassword) {
      ++page.unsendable;
    } else {
      return std::unexpected(notice.error());
    }
  }
  return page;
}

std::expected<std::optional<RegisteredAccountRead>, RegisteredSyncError>
RegisteredSyncSink::read_registered_account(const RegisteredAccountChange& change) const {
  std::optional<RegisteredAccountKey> key;
  switch (change.kind) {
  case AccountChangeKind::NamedAccount:
  case AccountChangeKind::Points:
    key.emplace(std::string_view(change.user_name));
    break;
  case AccountChangeKind::PasswordSet:
  case AccountChangeKind::RecoveryAddress:
    key.emplace(change.account_id);
    break;
  }
  if (!key) {
    return std::optional<RegisteredAccountRead>{};
  }
  auto notice = read_registered_notice(*key);
  if (!notice) {
    return std::unexpected(notice.error());
  }
  if (!*notice) {
    return std::optional<RegisteredAccountRead>{};
  }
  RegisteredAccountRead read{.notice = std::move(**notice), .with_email = change.kind == AccountChangeKind::RecoveryAddress};
  if (read.with_email) {
    auto address = load_recovery_address(repository_->database(), read.notice.account.id);
    if (!address) {
      return std::unexpected(RegisteredSyncError::RegisteredEmail);
    }
    read.email = std::move(*address);
  }
  return std::optional<RegisteredAccountRead>(std::move(read));
}

std::expected<std::map<AccountId, RegisteredAccountActivity>, RegisteredSyncError>
RegisteredSyncSink::load_registered_activity() const {
  if (!repository_) {
    return std::unexpected(RegisteredSyncError::RegisteredActivityRead);
  }
  auto activity = kestrum::load_registered_activity(repository_->database());
  if (!activity) {
    return std::unexpected(RegisteredSyncError::RegisteredActivityRead);
  }
  return std::move(*activity);
}

} // namespace kestrum
