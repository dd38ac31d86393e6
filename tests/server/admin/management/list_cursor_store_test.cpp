// The list cursor store with an injected clock and id source.

#include "admin/management/list_cursor_store.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Runs the cursor store on a clock the tests move by hand and on ids taken from a counter, so that
// expiry and eviction happen at exact, repeatable points. issue() signs a cursor with the
// fixture's key, and resolve() must give back the stored context or the right error. Both
// callbacks capture the fixture and read now_ and next_ at call time, so advancing now_ ages
// contexts that are already stored.
class ListCursorStoreTest : public ::testing::Test {
protected:
  ListCursorStoreTest()
      : store_([this] { return now_; },
               [this] {
                 // The counter is written big-endian into the last four bytes: 258 gives byte 14 =
                 // 1 and byte 15 = 2, so successive ids differ.
                 Uuid id;
                 for (std::size_t i = 0; i < 4; ++i) {
                   id.bytes[15 - i] = static_cast<std::uint8_t>(next_ >> (8 * i));
                 }
                 ++next_;
                 return std::optional<Uuid>(id);
               }) {}

  static ListCursorContext context(std::string position) {
    ListCursorContext c;
    c.dataset_token = "users:4";
    c.next_position = std::move(position);
    c.list_name = "registered";
    return c;
  }

  std::string issue(std::string position = "p") {
    auto cursor = store_.issue(key_, context(std::move(position)));
    EXPECT_TRUE(cursor);
    // A failed issue is reported by the expectation above and yields "", so the test runs on
    // instead of reading an empty result.
    return cursor.value_or("");
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::uint32_t next_ = 1;
  CursorSigningKey key_{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Declared last, so the clock value and the counter its callbacks read are initialised before it
  // and outlive it.
  ListCursorStore store_;
};

TEST_F(ListCursorStoreTest, ACursorIsSignedAndResolvesToItsContextAgain) {
  const std::string cursor = issue("after-bob");
  ASSERT_EQ(cursor.size(), 104u);
  EXPECT_TRUE(cursor.starts_with("v2|"));
  const std::size_t dot = cursor.find('.');
  // The signature covers the whole text before the dot, the "v2|" prefix included.
  EXPECT_EQ(cursor.substr(dot + 1), sign_list_cursor(key_, cursor.substr(0, dot)));
  // Resolving does not use a cursor up: the second pass must find the same context.
  for (int twice = 0; twice < 2; ++twice) {
    const auto resolved = store_.resolve(key_, cursor);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, context("after-bob"));
  }
}

TEST_F(ListCursorStoreTest, TamperedOrForeignCursorsAreInvalid) {
  const std::string cursor = issue();
  std::string changed = cursor;
  // Picks a digit that differs from the present one, so the text is sure to change.
  changed.back() = changed.back() == '0' ? '1' : '0';
  std::string upper = cursor;
  // Only the signature is upper-cased; the payload stays valid, so this shows that the signature
  // is compared with its letter case.
  for (std::size_t i = cursor.find('.') + 1; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  CursorSigningKey other = key_;
  other[0] ^= 1;
  // This payload gets a correct signature, so the refusal must come from reading the id, not from
  // the signature check.
  const std::string unsigned_payload = "v2|not-a-uuid";
  for (const std::string& text :
       {changed, upper, cursor.substr(0, cursor.find('.')), std::string("x"),
        unsigned_payload + "." + sign_list_cursor(key_, unsigned_payload), cursor + "0"}) {
    EXPECT_EQ(store_.resolve(key_, text).error(), ListError::InvalidCursor) << text;
  }
  EXPECT_EQ(store_.resolve(other, cursor).error(), ListError::InvalidCursor);
  // A cursor of a store that no longer exists (a restart) is unknown, not expired.
  ListCursorStore fresh([this] { return now_; });
  EXPECT_EQ(fresh.resolve(key_, cursor).error(), ListError::InvalidCursor);
}

TEST_F(ListCursorStoreTest, ContextsExpireAfter900Seconds) {
  const std::string cursor = issue();
  now_ += std::chrono::seconds(899);
  EXPECT_TRUE(store_.resolve(key_, cursor));
  now_ += std::chrono::seconds(1);
  // The limit is exclusive: at 899 seconds the context resolves, at exactly 900 it has expired.
  // The successful resolve in between did not renew it, and the failed one removes it, hence the
  // size of 0.
  EXPECT_EQ(store_.resolve(key_, cursor).error(), ListError::ExpiredCursor);
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(ListCursorStoreTest, The4097thIssuePushesOutTheFirst) {
  const std::string first = issue();
  const std::string second = issue();
  // Starts at 2 because two cursors are issued already, so the store ends exactly full with
  // nothing dropped.
  for (std::size_t i = 2; i < ListCursorStore::kCapacity; ++i) {
    issue();
  }
  EXPECT_TRUE(store_.resolve(key_, first));
  issue();
  EXPECT_EQ(store_.size(), ListCursorStore::kCapacity);
  // The first cursor was resolved just before the store overflowed and is dropped all the same:
  // eviction goes by order of issue, not by last use.
  EXPECT_EQ(store_.resolve(key_, first).error(), ListError::ExpiredCursor);
  EXPECT_TRUE(store_.resolve(key_, second));
  // Only the last 4096 dropped ids are remembered: after 4096 more drops the first is
  // simply unknown.
  for (std::size_t i = 0; i < ListCursorStore::kRememberedExpired; ++i) {
    issue();
  }
  EXPECT_EQ(store_.resolve(key_, first).error(), ListError::InvalidCursor);
  // The second cursor was dropped right after the first, so it is now the oldest id still
  // remembered and reports expired.
  EXPECT_EQ(store_.resolve(key_, second).error(), ListError::ExpiredCursor);
}

TEST(ListCursorStoreRandom, NoRandomIdMeansUnavailable) {
  ListCursorStore store(std::chrono::steady_clock::now, [] { return std::optional<Uuid>(); });
  EXPECT_EQ(store.issue(CursorSigningKey{}, ListCursorContext{}).error(),
            ListError::ManagementUnavailable);
}

} // namespace
} // namespace kestrum
