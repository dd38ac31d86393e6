/*
 * Checks how the admin HTTPS state is read from and written to its row in the settings table, and
 * when the next check is due. Loading accepts objects and positional arrays, fills in defaults,
 * and moves an older single-host form into the host list. Storing merges the state's own keys into
 * the object already in the row, so load and store treat damaged rows differently. The tests
 * compare exact JSON text and revisions, since both are part of what the store promises. The
 * due-time tests work on a state in memory and need no database.
 */
#include "admin_https/admin_https_state.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/side_section_fixture.hpp"
#include "json/json_codec.hpp"

namespace kestrum::testing {
namespace {

using admin_https::Stored;
using admin_https::StoredCertificate;
using admin_https::StoredHost;
using admin_https::StoredRemoteState;
using admin_https::StoredResult;

// The writer puts out all eight keys in alphabetical order, with null for an absent value. The
// tests compare text exactly, so a new key or another order must be reflected here.
constexpr std::string_view kDefaultStateText =
    R"({"applyNotBefore":null,"certificate":null,"enabled":false,"hosts":[],)"
    R"("lastCheckAt":0,"lastResult":null,"remote":null,"requests":[]})";

// The fields are given by position: host, fingerprint, end time, receipt time, chain and key. The
// end (2000) and receipt (1000) differ so that swapping them would show in the written JSON.
StoredCertificate certificate_for(std::string host) {
  return StoredCertificate{std::move(host), std::string(64, 'a'), 2000, 1000, "c2VhbGVk", "a2V5"};
}

// What a stored text loads as, written again through the store's own writer; or
// "failed" with the diagnostic lines the load wrote.
struct LoadCase {
  std::string name;
  std::optional<std::string> stored; // none: no row
  std::string loaded;
};

// Each row is stored as raw text, loaded and written out again, so different spellings of the same
// state must end in the same normal form. The failures compare the whole diagnostic line, because
// its wording is what an operator sees.
TEST(AdminHttpsState, LoadsEachStoredForm) {
  // An absent key takes its default, but null is accepted only where the value is optional:
  // applyNotBefore may be null, lastCheckAt may not. Arrays are read by position and may stop
  // early if the rest has defaults, so [true] sets enabled and ["a.example"] is a full host entry.
  // A remote state has no default for its time, so two elements are too few. Integers must fit 64
  // bits and be written without a fraction, so 1.0 is refused.
  const std::vector<LoadCase> cases{
      {"no row", std::nullopt, std::string(kDefaultStateText)},
      {"empty object", "{}", std::string(kDefaultStateText)},
      {"empty array", "[]", std::string(kDefaultStateText)},
      {"array holding true", "[true]",
       R"({"applyNotBefore":null,"certificate":null,"enabled":true,"hosts":[],)"
       R"("lastCheckAt":0,"lastResult":null,"remote":null,"requests":[]})"},
      {"nine elements", "[true,null,null,[],null,0,null,[],1]",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid length 9, expected fewer elements in "
       "array\n"},
      {"null last check", R"({"lastCheckAt":null})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid type: null, expected i64\n"},
      {"null apply-not-before", R"({"applyNotBefore":null,"lastCheckAt":5})",
       R"({"applyNotBefore":null,"certificate":null,"enabled":false,"hosts":[],)"
       R"("lastCheckAt":5,"lastResult":null,"remote":null,"requests":[]})"},
      {"i64 edges", R"({"lastCheckAt":9223372036854775807,"requests":[-9223372036854775808]})",
       R"({"applyNotBefore":null,"certificate":null,"enabled":false,"hosts":[],)"
       R"("lastCheckAt":9223372036854775807,"lastResult":null,"remote":null,)"
       R"("requests":[-9223372036854775808]})"},
      {"past i64", R"({"lastCheckAt":9223372036854775808})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid value: integer "
       "`9223372036854775808`, expected i64\n"},
      {"one point zero", R"({"lastCheckAt":1.0})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid type: floating point `1.0`, expected "
       "i64\n"},
      {"repeated key keeps the last", R"({"enabled":true,"enabled":false,"note":[1]})",
       std::string(kDefaultStateText)},
      {"certificate without key",
       R"({"hosts":[{"host":"a.example","certificate":{"host":"a.example","fingerprint":"f",)"
       R"("notAfter":1,"receivedAt":1,"chain":"c"}}]})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=missing field `key`\n"},
      {"certificate without host and key",
       R"({"hosts":[{"host":"a","certificate":{"fingerprint":"f","notAfter":1,"receivedAt":1,)"
       R"("chain":"c"}}]})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=missing field `host`\n"},
      // A sealed value in the wrong place is named without its content.
      {"sealed text where a time belongs", R"({"requests":["c2VjcmV0IGtleQ=="]})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid type: string, expected i64\n"},
      {"a JSON string", R"("admin")",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid type: string, expected struct "
       "Stored\n"},
      {"not JSON", "[true,", "failed "},
      {"short host entry array", R"({"hosts":[["a.example"]]})",
       R"({"applyNotBefore":null,"certificate":null,"enabled":false,"hosts":[{"certificate":null,)"
       R"("host":"a.example","lastResult":null,"remote":null}],"lastCheckAt":0,"lastResult":null,)"
       R"("remote":null,"requests":[]})"},
      {"remote state array needs its time", R"({"hosts":[{"host":"a","remote":["pending",null]}]})",
       "failed KESTRUM_ADMIN_HTTPS_UNREADABLE error=invalid length 2, expected struct "
       "StoredRemoteState with 3 elements\n"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the "no row" case really has none and no case sees the row
    // of another.
    AccountDatabase db;
    if (c.stored) {
      store_section(db, kAdminHttpsSection, *c.stored);
    }
    CapturedLines captured;
    const auto loaded = load_admin_https_state(db.database());
    std::string outcome;
    if (loaded) {
      // Writing the loaded state out again makes defaults and dropped keys visible, which
      // comparing a few fields would not.
      outcome = json_to_value(*loaded).to_json_text();
    } else {
      EXPECT_EQ(loaded.error(), AdminHttpsError::Storage);
      // The prefix stays even if no line was written. Text that is not JSON therefore expects just
      // "failed ", which proves that this failure is silent.
      outcome = "failed ";
      for (const std::string& line : captured.lines) {
        // The lines keep their line ends here, which is why the expected texts end with a newline.
        outcome += line;
      }
    }
    EXPECT_EQ(outcome, c.loaded);
  }
}

// The older form held one certificate and one remote state at the top level. Loading moves them
// into the entries of the hosts they name and clears both, so the rest of the code has to deal
// with the list alone.
TEST(AdminHttpsState, LoadMovesTheSingleHostFormIntoHosts) {
  AccountDatabase db;
  // The certificate's host has no entry; the remote's host has one with its own state.
  store_section(db, kAdminHttpsSection,
                R"({"certificate":{"host":"new.example","fingerprint":"ff","notAfter":9,)"
                R"("receivedAt":8,"chain":"c","key":"k"},)"
                R"("remote":{"host":"Old.example","status":"failed","error":"x","at":3},)"
                R"("hosts":[{"host":"old.example","remote":{"status":"pending","at":1}},)"
                R"({"host":"Old.example","remote":{"status":"issued","error":null,"at":2}}]})");
  // The remote names "Old.example", which matches the second entry exactly. That entry already has
  // the state "issued", so the older "failed" is dropped and does not replace it. The certificate
  // names a host without an entry and is appended as the third.
  const Stored loaded = load_admin_https_state(db.database()).value();
  EXPECT_FALSE(loaded.certificate);
  EXPECT_FALSE(loaded.remote);
  ASSERT_EQ(loaded.hosts.size(), 3U);
  // Host names differing in case are distinct entries; the entry's own state stays.
  EXPECT_EQ(loaded.hosts[0].remote, (StoredRemoteState{"pending", std::nullopt, 1}));
  EXPECT_EQ(loaded.hosts[1].host, "Old.example");
  EXPECT_EQ(loaded.hosts[1].remote, (StoredRemoteState{"issued", std::nullopt, 2}));
  EXPECT_EQ(loaded.hosts[2].host, "new.example");
  EXPECT_EQ(loaded.hosts[2].certificate, (StoredCertificate{"new.example", "ff", 9, 8, "c", "k"}));

  // Stored back, both single-host keys are null.
  ASSERT_TRUE(store_admin_https_state(db.database(), loaded));
  const std::string text = stored_row(db, kAdminHttpsSection)->json_value;
  EXPECT_NE(text.find(R"("certificate":null,"enabled")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("remote":null,"requests")"), std::string::npos) << text;

  // A remote for a host without an entry gets a new entry holding its state.
  Stored legacy;
  // Built directly in memory, to test the move without the JSON reader. The state comes first in
  // the initialiser and the host name after it.
  legacy.remote = admin_https::StoredRemote{{"pending", std::nullopt, 4}, "b.example"};
  move_legacy_admin_https_entries(legacy);
  ASSERT_EQ(legacy.hosts.size(), 1U);
  EXPECT_EQ(legacy.hosts[0].remote, (StoredRemoteState{"pending", std::nullopt, 4}));
}

// Storing into an absent row starts at revision 1, and each later store adds one. The unknown key
// must survive, so that data from elsewhere in the object is not lost.
TEST(AdminHttpsState, StoreReplacesItsKeysAndKeepsForeignOnes) {
  AccountDatabase db;
  Stored state;
  ASSERT_TRUE(store_admin_https_state(db.database(), state));
  auto row = stored_row(db, kAdminHttpsSection);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->json_value, kDefaultStateText);
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->updated_by, "admin-https");

  // A stored object with a key the state does not know: kept, next to the eight.
  // The stored object does not even read as a state ("hosts" is no list).
  store_section(db, kAdminHttpsSection, R"({"enabled":true,"note":{"b":1,"a":2},"hosts":7})", 6);
  {
    CapturedLines captured;
    // The load fails on this row while the store further down succeeds: the store needs just a
    // JSON object to merge into, not a readable state. Writing is thus a way out of such a row.
    EXPECT_FALSE(load_admin_https_state(db.database()));
  }
  state.enabled = true;
  state.hosts.push_back(StoredHost{"a.example", certificate_for("a.example"), std::nullopt,
                                   StoredResult{"received", 12}});
  // Two request times and a time for the next apply, so that a non-empty list and a set optional
  // are both written and read back.
  state.requests = {5, 6};
  state.apply_not_before = 99;
  ASSERT_TRUE(store_admin_https_state(db.database(), state));
  row = stored_row(db, kAdminHttpsSection);
  EXPECT_EQ(row->revision, 7);
  // "hosts" changed from 7 to a list, while "note" kept its content with its keys now sorted.
  // Nested objects are sorted as well, as the certificate and the last result show.
  EXPECT_EQ(
      row->json_value,
      R"({"applyNotBefore":99,"certificate":null,"enabled":true,"hosts":[{"certificate":)"
      R"({"chain":"c2VhbGVk","fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("host":"a.example","key":"a2V5","notAfter":2000,"receivedAt":1000},"host":"a.example",)"
      R"("lastResult":{"at":12,"code":"received"},"remote":null}],"lastCheckAt":0,)"
      R"("lastResult":null,"note":{"a":2,"b":1},"remote":null,"requests":[5,6]})");
  // Reading back gives an equal state: the unknown key is not part of it and does not disturb the
  // comparison.
  EXPECT_EQ(load_admin_https_state(db.database()).value(), state);

  // Over a row that is JSON but not an object, the store starts afresh.
  store_section(db, kAdminHttpsSection, "[1,2]");
  ASSERT_TRUE(store_admin_https_state(db.database(), Stored{}));
  EXPECT_EQ(stored_row(db, kAdminHttpsSection)->json_value, kDefaultStateText);
}

// An array such as [1,2] may be replaced by a store, but text that does not parse may not. Here
// the store must fail and leave the row as it is, including its revision.
TEST(AdminHttpsState, TextThatIsNotJsonFailsLoadAndStoreWithoutTouchingTheRow) {
  AccountDatabase db;
  store_section(db, kAdminHttpsSection, "[{", 3);
  const auto before = stored_row(db, kAdminHttpsSection);
  CapturedLines captured;
  EXPECT_EQ(load_admin_https_state(db.database()).error(), AdminHttpsError::Storage);
  EXPECT_EQ(store_admin_https_state(db.database(), Stored{}).error(), AdminHttpsError::Storage);
  // Compares the whole row, so a write of the same text with a higher revision would fail too.
  EXPECT_EQ(stored_row(db, kAdminHttpsSection), before);
  EXPECT_TRUE(captured.lines.empty()) << "only an unreadable state is reported";

  // Without the table every access fails in the database itself. Callers get the same Storage
  // error as for unreadable text.
  db.exec("DROP TABLE app_settings");
  EXPECT_EQ(load_admin_https_state(db.database()).error(), AdminHttpsError::Storage);
  EXPECT_EQ(store_admin_https_state(db.database(), Stored{}).error(), AdminHttpsError::Storage);
}

// Looking up a host either returns its entry or appends an empty one. The comparison is exact, so
// callers have to settle on one spelling of a name before they call.
TEST(AdminHttpsState, FindOrInsertMatchesHostsByteForByte) {
  Stored state;
  // The result is a reference into the list, so this assignment changes the state itself. The
  // second lookup finds the value, which proves that no new entry was added.
  find_or_insert_admin_https_host(state, "a.example").last_result = StoredResult{"current", 1};
  EXPECT_EQ(find_or_insert_admin_https_host(state, "a.example").last_result,
            (StoredResult{"current", 1}));
  // Taken after the insertion it refers to. A later insertion could move the list's storage and
  // leave this pointer dangling.
  const StoredHost* added = &find_or_insert_admin_https_host(state, "A.example");
  EXPECT_EQ(added, &state.hosts.back());
  ASSERT_EQ(state.hosts.size(), 2U);
  EXPECT_EQ(state.hosts[1], (StoredHost{"A.example", std::nullopt, std::nullopt, std::nullopt}));
}

// One row of the due-time table. The host status goes to a second host, and an empty expected
// value means that no check is planned at all.
struct NextCheckCase {
  std::string name;
  bool enabled = true;
  // Differs from the time 1 given to the stored result below, so the expected sums show that the
  // interval counts from the last check: 1000 + 3600 = 4600.
  std::int64_t last_check_at = 1000;
  std::optional<std::string> last_code;
  std::optional<std::string> host_status;
  std::optional<std::int64_t> expected;
};

// The interval is 3600 seconds after a rate limit or an unreachable provider, 86400 after the
// other failures listed, 60 while a host is pending or failed, and 86400 otherwise.
TEST(AdminHttpsState, NextCheckFollowsTheLastResult) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The last result is looked at before the hosts: rate_limited with a pending host gives 4600,
  // not 1060, so a provider that asked for a pause is not polled every minute. A last check of 0
  // means never checked and is due at once, whatever the result says. Near the upper limit the sum
  // stops at the maximum, as a wrapped value would be negative and seem due at once.
  const std::vector<NextCheckCase> cases{
      {"disabled", false, 1000, std::nullopt, std::nullopt, std::nullopt},
      {"never checked", true, 0, "skerrow_rate_limited", "pending", 0},
      {"rate limited", true, 1000, "skerrow_rate_limited", "pending", 4600},
      {"unreachable", true, 1000, "skerrow_unreachable", std::nullopt, 4600},
      {"suspended", true, 1000, "suspended", "pending", 87400},
      {"storage failed", true, 1000, "storage_failed", std::nullopt, 87400},
      {"bad credentials", true, 1000, "skerrow_bad_credentials", std::nullopt, 87400},
      {"pending host", true, 1000, "applied", "pending", 1060},
      {"failed host, no result", true, 1000, std::nullopt, "failed", 1060},
      {"issued host", true, 1000, "received", "issued", 87400},
      {"saturates", true, kMax - 10, "skerrow_unreachable", std::nullopt, kMax},
  };
  for (const NextCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stored state;
    state.enabled = c.enabled;
    state.last_check_at = c.last_check_at;
    if (c.last_code) {
      state.last_result = StoredResult{*c.last_code, 1};
    }
    // The first host has no remote state, so a short interval can come only from the second. A
    // search that stopped at the first entry would fail the pending and failed cases.
    state.hosts.push_back(StoredHost{"a", std::nullopt, std::nullopt, std::nullopt});
    if (c.host_status) {
      state.hosts.push_back(StoredHost{
          "b", std::nullopt, StoredRemoteState{*c.host_status, std::nullopt, 1}, std::nullopt});
    }
    EXPECT_EQ(next_admin_https_check_at(state), c.expected);
  }
}

} // namespace
} // namespace kestrum::testing
