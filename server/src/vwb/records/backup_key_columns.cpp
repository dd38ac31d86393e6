/*
 * Converts BLOB columns into fixed-size keys and decides which of two owner records is the later
 * one. The column readers hand on a read error first and then share one exact length check. The
 * owner order is a chain of comparisons in which each step runs only while the earlier ones are
 * equal.
 */
#include "vwb/records/backup_key_columns.hpp"
#include "encoding/hex_digits.hpp"

#include <algorithm>
#include <compare>
#include <cstring>

namespace kestrum {
namespace {

// Both storage classes are Blob because the type was right and only the length was wrong; the
// column number tells the caller where.
SqliteError wrong_key_length(int column) {
  SqliteError error = SqliteError::of_kind(SqliteError::Kind::WrongColumnType);
  error.column = column;
  error.read_as = SqliteError::StorageClass::Blob;
  error.actual = SqliteError::StorageClass::Blob;
  return error;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, SqliteError> key_of(int column, std::string_view bytes) {
  // The length check must precede the copy, which reads exactly N bytes. A 31-byte value for a
  // 32-byte key is an error, and the returned array no longer depends on the view.
  if (bytes.size() != N) {
    return std::unexpected(wrong_key_length(column));
  }
  std::array<std::uint8_t, N> key{};
  std::memcpy(key.data(), bytes.data(), N);
  return key;
}

// Absent before present; two present values by `order`.
template <class T, class Order>
std::strong_ordering optional_order(const std::optional<T>& a, const std::optional<T>& b,
                                    Order order) {
  // Past this test both values are present or both absent, so checking `a` alone is enough before
  // dereferencing the two.
  if (a.has_value() != b.has_value()) {
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a ? order(*a, *b) : std::strong_ordering::equal;
}

std::strong_ordering byte_order(const std::string& a, const std::string& b) {
  return std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Plain char may be signed, which would place byte 0x80 before 0x7f; the casts keep the
        // order the same on every platform.
        return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y);
      });
}

} // namespace

std::string hex_encode(std::string_view bytes) {
  return encoding::lower_hex(bytes);
}

std::expected<BackupKey16, SqliteError>
read_key16_column(int column, const std::expected<std::string_view, SqliteError>& value) {
  if (!value) {
    return std::unexpected(value.error());
  }
  return key_of<16>(column, *value);
}

std::expected<BackupKey32, SqliteError>
read_key32_column(int column, const std::expected<std::string_view, SqliteError>& value) {
  if (!value) {
    return std::unexpected(value.error());
  }
  return key_of<32>(column, *value);
}

std::expected<std::optional<BackupKey32>, SqliteError> read_optional_key32_column(
    int column, const std::expected<std::optional<std::string_view>, SqliteError>& value) {
  if (!value) {
    return std::unexpected(value.error());
  }
  // An empty inner optional is a NULL column and a valid result. A present value of zero bytes is
  // not NULL and fails the length check below.
  if (!*value) {
    return std::optional<BackupKey32>();
  }
  auto key = key_of<32>(column, **value);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return std::optional<BackupKey32>(*key);
}

bool owner_record_orders_after(const BackupOwnerOrderKeys& received,
                               const BackupOwnerOrderKeys& stored) noexcept {
  const auto plain = [](const auto& a, const auto& b) { return a <=> b; };
  std::strong_ordering order = received.sync_revision <=> stored.sync_revision;
  if (order == 0) {
    order = received.last_seen_at <=> stored.last_seen_at;
  }
  if (order == 0) {
    order = received.created_at <=> stored.created_at;
  }
  if (order == 0) {
    // The request's defaulted comparison follows member declaration order, so swapping the fields
    // of VwbClearRequest would change this order.
    order = optional_order(received.clear_request, stored.clear_request, plain);
  }
  if (order == 0) {
    order = optional_order(received.credential_id, stored.credential_id, byte_order);
  }
  if (order == 0) {
    order = optional_order(received.superseded_at, stored.superseded_at, plain);
  }
  // Strictly greater, so receiving an identical record again reports false. With equal revisions
  // and last-seen times 90 against 80 the answer is true, whatever the later keys hold.
  return order > 0;
}

} // namespace kestrum
