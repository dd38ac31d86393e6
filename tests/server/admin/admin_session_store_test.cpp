/*
 * Exercises the administration session store, its leases and the token helpers, with time moved by
 * hand so that expiry can be checked to the second without sleeping. The store tests share a
 * fixture that feeds one revision clock and one time source into a store. A test creates a
 * session, turns its token text into a digest and passes that digest to lookup, refresh or
 * removal, since the text itself is not what the store accepts. Leases taken from a lookup are
 * then checked against removal and against credential writes. The last two tests need no store:
 * they cover reading the cookie, the hex form and the Set-Cookie text.
 */
#include "admin/admin_session_store.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct SessionStoreClock {
  // Held through a shared pointer because the store keeps its own copy of the clock function:
  // advancing here has to be seen by that copy too.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  AdminClock clock() const {
    // Captures the pointer by value, so the returned function stays valid even if it outlives this
    // struct.
    return [now = now] { return *now; };
  }
  // Can be const because only the pointed-to time changes, not the pointer.
  void advance(std::chrono::seconds by) const { *now += by; }
};

bool is_lower_hex_64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Takes the hex text handed to the client, not raw bytes. Malformed text makes value() throw,
// which fails the test at once.
TokenBytes session_store_digest_of(const std::string& token) {
  return token_digest(decode_token_hex(token).value());
}

class AdminSessionStoreTest : public ::testing::Test {
protected:
  // The revision clock and the time source must be declared before the store, whose initializer
  // reads both.
  std::shared_ptr<AuthRevisionClock> revisions_ = std::make_shared<AuthRevisionClock>();
  SessionStoreClock time_;
  AdminSessionStore store_{revisions_, AdminSessionLimits{}, time_.clock()};
  CredentialFingerprint fingerprint_{1, 2, 3};
};

TEST_F(AdminSessionStoreTest, SessionsGetFreshLowerCaseTokensFoundByTheirDigest) {
  const auto first = store_.create("Admin", fingerprint_);
  const auto second = store_.create("Admin", fingerprint_);
  ASSERT_TRUE(first && second);
  // A set drops duplicates, so four entries below mean that no two values are equal, neither
  // across sessions nor between a token and its anti-forgery value.
  std::set<std::string> texts{first->token, first->csrf, second->token, second->csrf};
  EXPECT_EQ(texts.size(), 4u) << "every token and anti-forgery value is drawn afresh";
  for (const std::string& text : texts) {
    EXPECT_TRUE(is_lower_hex_64(text)) << text;
  }
  const auto entry = store_.lookup(session_store_digest_of(first->token));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->username, "Admin");
  EXPECT_EQ(entry->fingerprint, fingerprint_);
  EXPECT_EQ(encode_token_hex(entry->csrf), first->csrf);
  // The store keys on the digest of the raw bytes, so either letter case finds it.
  std::string upper = first->token;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(store_.lookup(session_store_digest_of(upper)));
  EXPECT_FALSE(store_.lookup(decode_token_hex(first->token).value()))
      << "the token itself is no key: only its digest is kept";
}

TEST_F(AdminSessionStoreTest, CapacityCountsLiveSessionsOnly) {
  // With the default limits the 256th session still fits and the 257th does not.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(store_.create("Admin", fingerprint_)) << i;
  }
  const auto refused = store_.create("Admin", fingerprint_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionRefusal::Full);
  // 1800 s is the default lifetime. No lookup runs in between, so the purge has to happen inside
  // create itself.
  time_.advance(1800s);
  EXPECT_TRUE(store_.create("Admin", fingerprint_)) << "expired sessions are purged first";
}

TEST_F(AdminSessionStoreTest, OnlyASessionQueryMovesTheExpiry) {
  const auto used = store_.create("Admin", fingerprint_).value();
  const auto queried = store_.create("Admin", fingerprint_).value();
  // Both sessions start at 0 s and would end at 1800 s. The refresh at 1799 s moves only the
  // second one's end to 3599 s, so it is still found at 1800 + 1798 = 3598 s and gone one second
  // later.
  time_.advance(1799s);
  // Ordinary requests look sessions up; that never extends them.
  ASSERT_TRUE(store_.lookup(session_store_digest_of(used.token)));
  ASSERT_TRUE(store_.refresh(session_store_digest_of(queried.token)));
  time_.advance(1s);
  EXPECT_FALSE(store_.lookup(session_store_digest_of(used.token)));
  // Refresh does not revive a session that has already run out.
  EXPECT_FALSE(store_.refresh(session_store_digest_of(used.token)));
  time_.advance(1798s);
  EXPECT_TRUE(store_.lookup(session_store_digest_of(queried.token)));
  time_.advance(1s);
  EXPECT_FALSE(store_.lookup(session_store_digest_of(queried.token)))
      << "1800 s after the query at 1799 s";
}

TEST_F(AdminSessionStoreTest, RemovingASessionEndsItsLeaseForGood) {
  const auto created = store_.create("Admin", fingerprint_).value();
  const TokenBytes digest = session_store_digest_of(created.token);
  // The copied pointer keeps the lease alive after the store drops its entry, so the effect of
  // removal can be seen from outside.
  const std::shared_ptr<SessionLease> lease = store_.lookup(digest)->lease;
  ASSERT_TRUE(lease->is_live());
  store_.remove(digest);
  EXPECT_FALSE(lease->is_live());
  EXPECT_FALSE(lease->extend(1800s));
  EXPECT_FALSE(store_.lookup(digest));
}

TEST_F(AdminSessionStoreTest, ALeaseConfirmsOnlyTheCurrentRestingRevision) {
  const auto created = store_.create("Admin", fingerprint_).value();
  const std::shared_ptr<SessionLease> lease =
      store_.lookup(session_store_digest_of(created.token))->lease;
  EXPECT_TRUE(lease->confirm(0));
  {
    // The guard moves the revision from 0 to 1 now and to 2 when the block ends.
    auto writing = begin_auth_revision(revisions_);
    ASSERT_TRUE(writing);
    EXPECT_EQ(revisions_->current(), 1u) << "odd while a credential write runs";
    // 1 is the current revision here, yet it is refused because an odd number means that the
    // credential is still changing.
    EXPECT_FALSE(lease->confirm(1));
  }
  EXPECT_FALSE(lease->confirm(0)) << "the clock moved on";
  EXPECT_TRUE(lease->confirm(2));
  EXPECT_EQ(lease->confirmed_revision(), 2u);
}

TEST(AdminSessionTokens, CookieLookup) {
  const std::string token(64, 'a');
  struct Case {
    std::vector<std::string> cookies;
    std::optional<std::string> expected;
  };
  // The name has to match exactly, letter case included, with no space before the equals sign. An
  // empty value is returned as an empty string, not as absence. With several headers the first
  // usable value wins, and "first" shows that the hex form is not checked at this stage.
  const Case cases[] = {
      {{"theme=dark; kestrum_admin_session=" + token + "; lang=ja"}, token},
      {{"  kestrum_admin_session=" + token + "  "}, token},
      {{"kestrum_admin_session =" + token}, std::nullopt},
      {{"KESTRUM_ADMIN_SESSION=" + token}, std::nullopt},
      {{"kestrum_admin_session"}, std::nullopt},
      {{"kestrum_admin_session="}, std::string()},
      {{"a=1", "kestrum_admin_session=first", "kestrum_admin_session=second"}, "first"},
      {{"kestrum_admin_session=bad\xc3\xa9", "kestrum_admin_session=good"}, "good"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    boost::beast::http::fields headers;
    for (const std::string& cookie : c.cookies) {
      // insert adds a further Cookie header where set would replace the earlier one and spoil the
      // cases with several headers.
      headers.insert(boost::beast::http::field::cookie, cookie);
    }
    EXPECT_EQ(session_token_from_cookies(headers), c.expected)
        << (c.cookies.empty() ? "" : c.cookies.front());
  }
}

TEST(AdminSessionTokens, HexTextAndCookieHeader) {
  const std::string lower = std::string(62, '0') + "af";
  ASSERT_TRUE(decode_token_hex(lower));
  // 62 zeros and "af" make 64 digits, hence 32 bytes, the last being 0xAF.
  EXPECT_EQ(decode_token_hex(lower)->back(), 0xAF);
  EXPECT_EQ(decode_token_hex(std::string(62, '0') + "AF"), decode_token_hex(lower));
  EXPECT_EQ(encode_token_hex(*decode_token_hex(std::string(62, '0') + "AF")), lower);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(decode_token_hex(bad)) << bad;
  }

  EXPECT_EQ(session_cookie_header("abc", 1800, false),
            "kestrum_admin_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=1800");
  // A lifetime of 0 is raised to 1, because Max-Age=0 would make the browser drop the cookie
  // immediately.
  EXPECT_EQ(session_cookie_header("abc", 0, true),
            "kestrum_admin_session=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=1; Secure");
  // A line break would end the header early and start another, so no header is produced at all.
  EXPECT_FALSE(session_cookie_header("a\r\nb", 1800, false));
}

} // namespace
} // namespace kestrum
