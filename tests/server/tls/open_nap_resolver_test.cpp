/*
 * Checks which certificate the resolver hands out for a given moment. Candidates come from two
 * places: a provider set, which can be attached and changed at any time, and an optional
 * self-signed certificate given at construction. A table covers the order of choice and the exact
 * second at which a certificate ends. Two further tests show that changes to the set take effect
 * without a new resolver, and that resolve() does the same lookup with the real clock. Every
 * certificate gets a distinct key, so comparing keys tells which one was chosen.
 */
#include "tls/open_nap_resolver.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/tls/open_nap_tls_fixture.hpp"

namespace kestrum::testing {
namespace {

// A fixed "now" handed to lookup(), so that cases one second apart (999, 1000, 1001) do not depend
// on the clock.
constexpr std::int64_t kResolverNow = 1000;

SelfSignedCertificate self_signed_until(std::int64_t not_after) {
  SelfSignedCertificate certificate = testing::test_self_signed_certificate();
  // Replaces the fixture's key, so that this certificate can be told from provider entries and
  // from other self-signed ones.
  certificate.certified_key = distinct_key();
  certificate.not_after = not_after;
  return certificate;
}

TEST(OpenNapResolver, ChoosesByPreferenceValidityAndFallback) {
  struct Entry {
    const char* host;
    std::int64_t not_after;
  };
  // NotAttached skips attach_provider altogether, NoState attaches a set that has no current
  // state, and State attaches one with a state, whose entry list may still be empty.
  enum class SetShape { NotAttached, NoState, State };
  struct Case {
    const char* name;
    SetShape shape;
    std::vector<Entry> entries;
    const char* preferred;
    // No value means that the resolver is built without a self-signed certificate.
    std::optional<std::int64_t> self_signed_until;
    LookupResult::Kind kind;
    // Stays -1 for the other kinds; the check before the cast keeps it from turning into a huge
    // index.
    int entry = -1; // the index chosen for Provider
  };
  using K = LookupResult::Kind;
  // The order of choice is: first valid entry for the preferred host, first valid entry of any
  // host, self-signed, none. Valid means not_after is greater than now. With now = 1000, preferred
  // "c" and entries a until 999, b without end and c until 1000, c is already over, a is too, and
  // b at index 1 is chosen.
  const std::vector<Case> cases = {
      {"no set attached: the self-signed one is not consulted",
       SetShape::NotAttached,
       {},
       "",
       kNever,
       K::NoCertificate},
      {"set without a state, self-signed valid",
       SetShape::NoState,
       {},
       "",
       kResolverNow + 1,
       K::SelfSigned},
      {"set without a state, self-signed ends now",
       SetShape::NoState,
       {},
       "",
       kResolverNow,
       K::NoCertificate},
      {"set without a state, self-signed ended",
       SetShape::NoState,
       {},
       "",
       kResolverNow - 1,
       K::NoCertificate},
      {"set without a state, no self-signed",
       SetShape::NoState,
       {},
       "",
       std::nullopt,
       K::NoCertificate},
      {"empty state, self-signed valid", SetShape::State, {}, "c", kNever, K::SelfSigned},
      {"preferred entry wins over earlier valid ones",
       SetShape::State,
       {{"a", kResolverNow - 1}, {"b", kNever}, {"c", kNever}},
       "c",
       kNever,
       K::Provider,
       2},
      {"preferred entry ends now: first valid entry",
       SetShape::State,
       {{"a", kResolverNow - 1}, {"b", kNever}, {"c", kResolverNow}},
       "c",
       kNever,
       K::Provider,
       1},
      {"preferred entry valid for one more second",
       SetShape::State,
       {{"b", kNever}, {"c", kResolverNow + 1}},
       "c",
       kNever,
       K::Provider,
       1},
      {"first valid of two preferred entries",
       SetShape::State,
       {{"c", kResolverNow - 1}, {"c", kNever}, {"b", kNever}},
       "c",
       std::nullopt,
       K::Provider,
       1},
      {"host names compare byte for byte",
       SetShape::State,
       {{"b.example", kNever}, {"c.example", kNever}},
       "C.example",
       kNever,
       K::Provider,
       0},
      {"every entry ended: self-signed",
       SetShape::State,
       {{"a", kResolverNow - 1}, {"c", kResolverNow}},
       "c",
       kResolverNow + 1,
       K::SelfSigned},
      {"every entry ended, no self-signed",
       SetShape::State,
       {{"a", kResolverNow - 1}, {"c", kResolverNow}},
       "c",
       std::nullopt,
       K::NoCertificate},
      {"provider entry before a valid self-signed one",
       SetShape::State,
       {{"b", kResolverNow + 1}},
       "c",
       kNever,
       K::Provider,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SelfSignedCertificate> self_signed;
    if (c.self_signed_until) {
      self_signed = self_signed_until(*c.self_signed_until);
    }
    OpenNapResolver resolver(self_signed);
    std::vector<ProviderCertificateEntry> entries;
    for (const Entry& e : c.entries) {
      // Each entry has its own key, and the list is kept after the set is built, because the
      // switch below finds the expected key in it by index.
      entries.push_back({e.host, distinct_key(), e.not_after});
    }
    if (c.shape == SetShape::NoState) {
      resolver.attach_provider(std::make_shared<ProviderCertificateSet>());
    } else if (c.shape == SetShape::State) {
      resolver.attach_provider(provider_set(entries, c.preferred));
    }

    const LookupResult result = resolver.lookup(kResolverNow);
    EXPECT_EQ(result.kind, c.kind);
    // Branches on the expected kind, so that the key is checked against the right source: the
    // entry, the self-signed certificate, or null.
    switch (c.kind) {
    case K::Provider:
      ASSERT_GE(c.entry, 0);
      EXPECT_EQ(result.certified_key, entries[static_cast<std::size_t>(c.entry)].certified_key);
      break;
    case K::SelfSigned:
      EXPECT_EQ(result.certified_key, self_signed->certified_key);
      break;
    case K::NoCertificate:
      EXPECT_EQ(result.certified_key, nullptr);
      break;
    }
  }
}

// The resolver reads the attached set at every lookup: a new state, or a set attached in
// place of another, is followed at once, and a key already handed out stays valid.
TEST(OpenNapResolver, FollowsTheAttachedSetWithoutRebuilding) {
  // Built once and used for all lookups below; only the sets change.
  OpenNapResolver resolver(self_signed_until(kNever));
  const auto set = std::make_shared<ProviderCertificateSet>();
  resolver.attach_provider(set);
  EXPECT_EQ(resolver.lookup(kResolverNow).kind, LookupResult::Kind::SelfSigned);

  const auto first = distinct_key();
  {
    // The exclusive lock guards the swap of current. The new state is filled completely before it
    // is moved in, so a reader sees the old state or the whole new one.
    const std::unique_lock lock(set->mutex);
    auto state = std::make_shared<ProviderCertificateState>();
    state->entries.push_back({"a", first, kNever});
    set->current = std::move(state);
  }
  // Kept to the end of the test, through the change of set and the loss of the state it came from.
  LookupResult held = resolver.lookup(kResolverNow);
  EXPECT_EQ(held.certified_key, first);

  const auto second = distinct_key();
  // Attaching a second set replaces the first; entry "a" is still valid there but no longer
  // counts.
  resolver.attach_provider(provider_set({{"b", second, kNever}}, "b"));
  EXPECT_EQ(resolver.lookup(kResolverNow).certified_key, second);
  {
    // Drops the state that held was read from. The result must still name the same key, and its
    // leaf must still be readable.
    const std::unique_lock lock(set->mutex);
    set->current.reset();
  }
  EXPECT_EQ(held.certified_key, first);
  EXPECT_NE(held.certified_key->leaf(), nullptr);
}

TEST(OpenNapResolver, ResolveLooksUpAtTheCurrentTime) {
  // The self-signed one ended long ago; a provider entry without end is valid now.
  OpenNapResolver resolver(self_signed_until(1));
  // Two null results with different causes: here no set is attached, so the self-signed
  // certificate is not considered; after the next line it is, but it ended at second 1.
  EXPECT_EQ(resolver.resolve(), nullptr);
  resolver.attach_provider(std::make_shared<ProviderCertificateSet>());
  EXPECT_EQ(resolver.resolve(), nullptr);
  const auto key = distinct_key();
  resolver.attach_provider(provider_set({{"a", key, kNever}}, "a"));
  EXPECT_EQ(resolver.resolve(), key);
}

} // namespace
} // namespace kestrum::testing
