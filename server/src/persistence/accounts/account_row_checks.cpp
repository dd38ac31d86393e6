#include "persistence/accounts/account_row_checks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/user_level.hpp"
#include "persistence/accounts/account_row_operations.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// Overwrites a secret held in `text` before it is released.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[i] = 0;
  }
  text.clear();
}

// Step 1 of the page checks: whether the row holds the sealed legacy encoding of the
// empty password.
std::expected<bool, AccountStoreError>
has_empty_legacy_password(const RegisteredUserListRow& row,
                          const EmptyLegacyPasswordCheck* legacy) {
  if (legacy == nullptr || row.credential_encoding != "rozuzudo_encoded" ||
      !row.password_ciphertext) {
    return false;
  }
  constexpr std::size_t kNonceBytes = 12;
  if (row.password_ciphertext->size() < kNonceBytes) {
    return store_failure(Kind::InvalidCiphertext);
  }
  auto opened = legacy->open(*row.password_ciphertext);
  if (!opened) {
    return store_failure(Kind::InvalidCiphertext);
  }
  const bool empty = *opened == legacy->empty_password_encoding;
  wipe(*opened);
  return empty;
}

std::string row_cursor(const RegisteredUserListRow& row, RegisteredUserPagePosition position,
                       std::size_t index) {
  if (!position.sorted_offset) {
    std::string cursor = row.username_key;
    cursor += '\0';
    cursor += row.hex_id;
    return cursor;
  }
  const auto offset =
      static_cast<std::uint64_t>(std::max<std::int64_t>(*position.sorted_offset, 0));
  return fmt::format_int(offset + index + 1).str();
}

std::expected<RegisteredUserPageRow, AccountStoreError>
validate_registered_user_row(RegisteredUserListRow& row, RegisteredUserPagePosition position,
                             std::size_t index, const EmptyLegacyPasswordCheck* legacy) {
  RegisteredUserPageRow out;
  auto empty_legacy = has_empty_legacy_password(row, legacy);
  if (!empty_legacy) {
    return std::unexpected(std::move(empty_legacy.error()));
  }
  out.empty_legacy_password = *empty_legacy;

  const auto id = account_id_from_bytes(row.id);
  if (!id) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  out.id = *id;
  const std::int64_t state_bits = row.state_bits.value_or(0);
  if (state_bits < 0) {
    return store_failure(Kind::InvalidSchema);
  }
  out.state_bits = static_cast<std::uint64_t>(state_bits);
  out.id_text = hyphenated_id_text(*id);
  out.cursor = row_cursor(row, position, index);
  if (!user_level_from_number(row.level)) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  out.level = static_cast<std::uint8_t>(row.level);

  auto addresses = convert_stored_last_addresses(row.last_ipv4, row.last_ipv6);
  if (!addresses) {
    return std::unexpected(std::move(addresses.error()));
  }
  out.last_ipv4 = std::move(addresses->ipv4);
  out.last_ipv6 = std::move(addresses->ipv6);

  if (!row.last_seen) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  if (*row.last_seen > 0) {
    out.last_seen_utc = format_unix_seconds_utc(static_cast<std::uint64_t>(*row.last_seen));
  }
  auto downloads = stored_link_sync_counter(row.downloads);
  if (!downloads) {
    return std::unexpected(std::move(downloads.error()));
  }
  auto uploads = stored_link_sync_counter(row.uploads);
  if (!uploads) {
    return std::unexpected(std::move(uploads.error()));
  }
  out.downloads = *downloads;
  out.uploads = *uploads;

  out.username_key = std::move(row.username_key);
  out.username = std::move(row.username);
  out.point_balance = row.point_balance;
  out.friend_account = row.friend_account;
  out.online_rate = row.online_rate;
  return out;
}

} // namespace

std::expected<LinkSyncAccount, AccountStoreError>
validate_link_sync_account(LinkSyncAccountRow row) {
  const auto id = account_id_from_bytes(row.id);
  if (!id) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  const bool rozuzudo_encoded = row.credential_encoding == "rozuzudo_encoded";
  if (!rozuzudo_encoded && row.credential_encoding != "raw") {
    return store_failure(Kind::InvalidStoredAccount);
  }
  if (auto kind = validate_password_kind(row.password_kind, rozuzudo_encoded); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (!user_level_from_number(row.level)) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  const LinkSyncCounters& c = row.counters;
  for (const std::int64_t value :
       {c.downloads, c.uploads, c.last_ipv4, c.last_seen, c.state_bits, row.created,
        row.changed_at, row.claimed_at, row.registered_at}) {
    if (value < 0) {
      return store_failure(Kind::InvalidSchema);
    }
  }
  return LinkSyncAccount{
      .id = *id,
      .username = std::move(row.username),
      .password_ciphertext = std::move(row.password_ciphertext),
      .rozuzudo_encoded = rozuzudo_encoded,
      .level = static_cast<std::uint8_t>(row.level),
      .counters = c,
      .created = static_cast<std::uint64_t>(row.created),
      .created_by = std::move(row.created_by),
      .last_set_by = std::move(row.last_set_by),
      .changed_at = static_cast<std::uint64_t>(row.changed_at),
      .claimed_at = static_cast<std::uint64_t>(row.claimed_at),
      .registered_at = static_cast<std::uint64_t>(row.registered_at),
  };
}

std::expected<std::vector<LinkSyncAccount>, AccountStoreError>
validate_link_sync_credential_rows(Statement& statement) {
  return collect_rows(
      statement, [](const Statement& row) -> std::expected<LinkSyncAccount, AccountStoreError> {
        auto read = read_link_sync_account_row(row);
        if (!read) {
          return std::unexpected(std::move(read.error()));
        }
        return validate_link_sync_account(std::move(*read));
      });
}

bool page_needs_application_cipher(const std::vector<RegisteredUserListRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const RegisteredUserListRow& row) {
    return row.credential_encoding == "rozuzudo_encoded" && row.password_ciphertext.has_value();
  });
}

std::expected<std::vector<RegisteredUserPageRow>, AccountStoreError>
validate_registered_user_rows(std::vector<RegisteredUserListRow> rows,
                              RegisteredUserPagePosition position,
                              const EmptyLegacyPasswordCheck* legacy) {
  std::vector<RegisteredUserPageRow> page;
  page.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    auto row = validate_registered_user_row(rows[index], position, index, legacy);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    page.push_back(std::move(*row));
  }
  return page;
}

std::expected<std::uint64_t, AccountStoreError>
stored_link_sync_counter(std::optional<std::int64_t> value) {
  if (!value) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  if (*value < 0) {
    return store_failure(Kind::InvalidSchema);
  }
  return static_cast<std::uint64_t>(*value);
}

std::string hyphenated_id_text(const AccountId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 0x0F];
  }
  return text;
}

} // namespace kestrum
