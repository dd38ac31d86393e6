#pragma once

// Fixed-size keys of the backup registry's records and the order of owner records.
//
// Keys, content hashes and Merkle roots are BLOB columns of fixed length: ledger and
// server keys are 16 bytes, owner keys, the mark key, content hashes and Merkle roots
// 32. A column read turns the BLOB into the key only when its length is exact; any
// other length is the SQLite layer's WrongColumnType for that column, naming BLOB (no
// key is ever made from a shortened or padded value).
//
// Owner order: when a linked server sends an owner record that is already stored, the
// stored row is updated only when the received record orders after it. Pure and
// thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/hex_digits.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

using BackupKey16 = std::array<std::uint8_t, 16>;
using BackupKey32 = std::array<std::uint8_t, 32>;

// A key as the bytes to bind (as_blob) or to write out.
template <std::size_t N>
[[nodiscard]] std::string_view key_bytes(const std::array<std::uint8_t, N>& key) noexcept {
  return std::string_view(reinterpret_cast<const char*>(key.data()), N);
}

// Two lower-case hexadecimal digits per byte, high nibble first ("" for no bytes): the
// form of every key and hash in record keys and in the registry's texts.
[[nodiscard]] std::string hex_encode(std::string_view bytes);

// The key written as exactly 2N lower-case hexadecimal digits; none for any other text
// (upper-case digits included).
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint8_t, N>>
parse_key_hex(std::string_view text) noexcept {
  return encoding::parse_hex_bytes<N>(text, encoding::HexCase::Lower);
}

// `value` is the column as read as a BLOB (Statement::read_blob_view), or its read
// error, which passes through unchanged.
[[nodiscard]] std::expected<BackupKey16, SqliteError>
read_key16_column(int column, const std::expected<std::string_view, SqliteError>& value);
[[nodiscard]] std::expected<BackupKey32, SqliteError>
read_key32_column(int column, const std::expected<std::string_view, SqliteError>& value);
// For a column that may be NULL (Statement::read_optional_blob_view): NULL gives none.
[[nodiscard]] std::expected<std::optional<BackupKey32>, SqliteError> read_optional_key32_column(
    int column, const std::expected<std::optional<std::string_view>, SqliteError>& value);

// An owner as every server names it: its username key and its 32-byte owner key.
struct VwbOwnerIdentity {
  std::string username_key;
  BackupKey32 owner_key{};
  friend bool operator==(const VwbOwnerIdentity&, const VwbOwnerIdentity&) = default;
};

// An owner's pending request to clear its records: when it was asked for and when it falls
// due (the columns clear_requested_at and clear_due_at, which stand together or not at all).
struct VwbClearRequest {
  std::int64_t requested_at = 0;
  std::int64_t due_at = 0;
  friend auto operator<=>(const VwbClearRequest&, const VwbClearRequest&) = default;
};

// The request of the two times as read; none unless both stand.
[[nodiscard]] constexpr std::optional<VwbClearRequest>
clear_request_of(const std::optional<std::int64_t>& requested_at,
                 const std::optional<std::int64_t>& due_at) noexcept {
  if (requested_at && due_at) {
    return VwbClearRequest{*requested_at, *due_at};
  }
  return std::nullopt;
}

// What the owner order reads of an owner record.
struct BackupOwnerOrderKeys {
  std::int64_t sync_revision = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t created_at = 0;
  std::optional<VwbClearRequest> clear_request;
  std::optional<std::string> credential_id; // bytes
  std::optional<std::int64_t> superseded_at;
};

// Whether `received` orders strictly after `stored`, deciding at the first key that
// differs: sync revision, last-seen time, creation time (the greater after); the clear
// request, the credential id and the superseded-at time (a present one after an absent
// one; two clear requests by requested-at, then due-at; two ids by their unsigned bytes,
// then the longer after; two times the greater after). Equal records: false.
[[nodiscard]] bool owner_record_orders_after(const BackupOwnerOrderKeys& received,
                                             const BackupOwnerOrderKeys& stored) noexcept;

} // namespace kestrum
