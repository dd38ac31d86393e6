/*
 * Issues signed cursors for list pages and later turns them back into the stored contexts. Live
 * contexts sit in a hash map with a queue of ids in issue order; dropped ids move to a second set
 * and queue, which is how an expired cursor is told from an unknown one. Issue and resolve both
 * evict overdue contexts first, and the methods ending in _locked rely on their caller holding the
 * mutex.
 */
#include "admin/management/list_cursor_store.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/enum_words.hpp"
#include "encoding/hex_digits.hpp"
#include "persistence/sqlite/random_uuid.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kPayloadPrefix = "v2|";

std::optional<Uuid> system_random_id() {
  // The size check guards the copy below, which reads exactly 16 bytes.
  const std::optional<std::string> bytes = random_uuid_v4();
  if (!bytes || bytes->size() != 16) {
    return std::nullopt;
  }
  Uuid id;
  std::memcpy(id.bytes.data(), bytes->data(), 16);
  return id;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    // The seed only spreads the hash tables; a fixed one costs nothing but that.
    seed = 0x9e3779b97f4a7c15ULL;
  }
  return seed;
}

} // namespace

std::string_view list_error_word(ListError error) noexcept {
  // The order must follow the numbering of ListError, because the value is the index; the last
  // word doubles as the fallback.
  static constexpr std::array<std::string_view, 9> words{
      "invalid_sort",         "invalid_limit",           "invalid_filter",
      "filter_not_supported", "invalid_cursor",          "expired_cursor",
      "cross_route_cursor",   "cursor_context_mismatch", "management_unavailable"};
  return enum_word(words, error, words.back());
}

std::string sign_list_cursor(const CursorSigningKey& key, std::string_view payload) {
  // The key goes in front of the payload as raw bytes, so its length must stay fixed for the
  // boundary between the two to be unambiguous.
  std::string message(reinterpret_cast<const char*>(key.data()), key.size());
  message += payload;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
  return encoding::lower_hex(digest);
}

std::optional<CursorSigningKey> draw_cursor_signing_key() {
  CursorSigningKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::nullopt;
  }
  return key;
}

std::size_t ListCursorStore::IdHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.bytes.data(), 8);
  std::memcpy(&high, id.bytes.data() + 8, 8);
  // A keyed mix (splitmix64 finaliser) so that ids chosen by a client cannot be aimed at
  // one bucket.
  std::uint64_t x = low ^ seed ^ (high * 0xbf58476d1ce4e5b9ULL);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

// An empty IdSource selects the system random source. The two hash tables draw separate seeds.
ListCursorStore::ListCursorStore(Clock clock, IdSource ids)
    : clock_(std::move(clock)), ids_(ids ? std::move(ids) : IdSource(system_random_id)),
      contexts_(0, IdHash{random_seed()}), expired_(0, IdHash{random_seed()}) {}

std::size_t ListCursorStore::size() const {
  const std::lock_guard lock(mutex_);
  return contexts_.size();
}

void ListCursorStore::remember_expired_locked(const Uuid& id) {
  // An id already remembered is not queued again, which keeps the set and the queue in step: each
  // queued id has one set member, and trimming the front removes both.
  if (expired_.insert(id).second) {
    expired_order_.push_back(id);
  }
  while (expired_order_.size() > kRememberedExpired) {
    expired_.erase(expired_order_.front());
    expired_order_.pop_front();
  }
}

void ListCursorStore::evict_expired_locked(std::chrono::steady_clock::time_point now) {
  // With no live context, any id left in the queue is stale and can go at once.
  if (contexts_.empty()) {
    issue_order_.clear();
    return;
  }
  while (!issue_order_.empty()) {
    const Uuid oldest = issue_order_.front();
    const auto found = contexts_.find(oldest);
    // An id whose context is already gone is just discarded, without being remembered as expired a
    // second time.
    if (found == contexts_.end()) {
      issue_order_.pop_front();
      continue;
    }
    // A clock reading earlier than the issue time counts as age zero instead of giving a negative
    // age.
    const auto age = now > found->second.issued ? now - found->second.issued
                                                : std::chrono::steady_clock::duration::zero();
    // The queue runs from oldest to newest, so the first context still young enough ends the
    // sweep. At 899 seconds a context stays; at exactly 900 it is dropped.
    if (age < kLifetime) {
      return;
    }
    issue_order_.pop_front();
    contexts_.erase(found);
    remember_expired_locked(oldest);
  }
}

std::expected<std::string, ListError> ListCursorStore::issue(const CursorSigningKey& key,
                                                             ListCursorContext context) {
  const std::optional<Uuid> id = ids_();
  if (!id) {
    return std::unexpected(ListError::ManagementUnavailable);
  }
  std::string cursor(kPayloadPrefix);
  cursor += uuid_hyphenated(*id);
  const std::lock_guard lock(mutex_);
  // The time is read under the lock, so queue order agrees with issue times even when several
  // threads issue at once; the early stop in evict_expired_locked depends on that.
  const auto now = clock_();
  evict_expired_locked(now);
  contexts_.insert_or_assign(*id, Entry{std::move(context), now});
  issue_order_.push_back(*id);
  // The new id is already queued here: with 4096 live contexts, the next issue makes 4097 and
  // pushes out the oldest one, not the new one.
  while (issue_order_.size() > kCapacity) {
    const Uuid oldest = issue_order_.front();
    issue_order_.pop_front();
    contexts_.erase(oldest);
    remember_expired_locked(oldest);
  }
  // Signed before the dot is appended, so the signature covers the payload alone, just as resolve
  // recomputes it.
  const std::string signature = sign_list_cursor(key, cursor);
  cursor.push_back('.');
  cursor += signature;
  return cursor;
}

std::expected<ListCursorContext, ListError> ListCursorStore::resolve(const CursorSigningKey& key,
                                                                     std::string_view cursor) {
  // The payload has no dot of its own, so the first one is the separator; any further dot falls
  // into the signature part and fails the comparison.
  const std::size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(ListError::InvalidCursor);
  }
  const std::string_view payload = cursor.substr(0, dot);
  const std::string_view given = cursor.substr(dot + 1);
  const std::string expected = sign_list_cursor(key, payload);
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(ListError::InvalidCursor);
  }
  if (!payload.starts_with(kPayloadPrefix)) {
    return std::unexpected(ListError::InvalidCursor);
  }
  const auto id = parse_uuid(payload.substr(kPayloadPrefix.size()));
  if (!id) {
    return std::unexpected(ListError::InvalidCursor);
  }
  const std::lock_guard lock(mutex_);
  // Evicting before the lookup makes an overdue context answer as expired even if no other call
  // has swept it yet.
  evict_expired_locked(clock_());
  const auto found = contexts_.find(*id);
  if (found == contexts_.end()) {
    return std::unexpected(expired_.contains(*id) ? ListError::ExpiredCursor
                                                  : ListError::InvalidCursor);
  }
  // Returns a copy, so the caller's context stays valid after the lock is released and the entry
  // is evicted.
  return found->second.context;
}

} // namespace kestrum
