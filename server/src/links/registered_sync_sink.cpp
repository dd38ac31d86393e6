// The registered sync sink's account reads (slots 2 to 5): what a linked server is told
// of this server's registered accounts and their points.

#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/app_secret.hpp"
#include "persistence/link_credential_check.hpp"
#include "persistence/password_hash.hpp"

namespace kestrum {

namespace {

// A sealed password holds a 12-byte nonce before its ciphertext and tag.
constexpr std::size_t kSealedNonceBytes = 12;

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
  }
  return "unknown";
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
  auto account = touch_registered_notice(database, key);
  if (!account) {
    return std::unexpected(RegisteredSyncError::RegisteredNotice);
  }
  if (!*account) {
    return std::optional<RegisteredNotice>{};
  }
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return std::unexpected(RegisteredSyncError::RegisteredCredentialCipher);
  }
  const std::optional<std::string>& sealed = (*account)->password_ciphertext;
  if (!sealed || sealed->size() <= kSealedNonceBytes) {
    return std::unexpected(RegisteredSyncError::RegisteredNoticePassword);
  }
  auto password = open_sealed_secret(*cipher, *sealed);
  if (!password) {
    return std::unexpected(RegisteredSyncError::RegisteredNoticePassword);
  }
  // The same link form the credential check compares with: a legacy-encoded account's
  // bytes go as stored, a raw one's in the legacy encoding.
  std::string encoded =
      encode_link_credential_text(password->view(), (*account)->rozuzudo_encoded);
  RegisteredNotice notice{.account = std::move(**account),
                          .credential = SecretBytes::take(encoded),
                          .points = std::nullopt,
                          .present = true};
  if (auto balance = kestrum::load_point_balance(database, notice.account.id); balance) {
    notice.points = *balance;
  } else {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
        .field("error_id", "registered-notice-points")
        .emit();
  }
  return std::optional<RegisteredNotice>(std::move(notice));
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
