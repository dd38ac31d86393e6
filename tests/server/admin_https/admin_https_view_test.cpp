/*
 * Checks what make_admin_https_view builds from stored state, an optional link, a serving mode and
 * a clock value passed in by the caller, so that every expected time is a fixed text. Two tests
 * turn the view into JSON and compare the whole text, which pins field names, field order and
 * nulls as well as values. The other tests read single fields of the view to probe time limits and
 * counts.
 */
#include "admin_https/admin_https_view.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"

namespace kestrum {
namespace {

using admin_https::Stored;
using admin_https::StoredCertificate;
using admin_https::StoredHost;
using admin_https::StoredRemoteState;
using admin_https::StoredResult;

constexpr std::int64_t kViewNow = 1700000000; // 2023-11-14T22:13:20Z

// The order of `hosts` matters, since the view lists its hosts in this order; `primary` is matched
// against them by name.
AdminHttpsLinkHosts link_of(std::vector<std::string> hosts, std::string primary) {
  return AdminHttpsLinkHosts{std::move(hosts), std::move(primary)};
}

// Without a link the stored host is left out of the list and adds nothing to the required count,
// while the enabled flag still comes through from the stored state.
TEST(AdminHttpsView, NotLinked) {
  Stored state;
  state.enabled = true;
  state.hosts.push_back(StoredHost{"a.example", std::nullopt, std::nullopt, std::nullopt});
  const AdminHttpsView view =
      make_admin_https_view(state, std::nullopt, AdminHttpsServing::NotExternal, kViewNow);
  EXPECT_EQ(json_to_text(view),
            R"({"service":"https://skerrow.net","linked":false,"fqdn":null,"enabled":true,)"
            R"("serving":"not_external","certificate":null,"remote":null,"hosts":[],)"
            R"("lastResult":null,"nextCheckAt":null,"applyNotBefore":null,)"
            R"("quota":{"limit":5,"windowDays":30,"required":0,"recent":0}})");
}

TEST(AdminHttpsView, LinkedHostsJoinTheirStoredEntries) {
  Stored state;
  state.enabled = true;
  // The next check is shown 60 seconds after the last one: 22:12:50 plus a minute gives the
  // 22:13:50 expected below.
  state.last_check_at = kViewNow - 30;
  state.last_result = StoredResult{"applied", kViewNow - 30};
  // Stored order differs from link order on purpose: the view has to follow the link.
  // "MAIN.example" differs from the link's host only in letter case and is not joined, so its
  // "issued" state must not show up anywhere.
  state.hosts = {
      StoredHost{"www.example", std::nullopt, StoredRemoteState{"not_requested", std::nullopt, 5},
                 std::nullopt},
      StoredHost{"main.example",
                 StoredCertificate{"main.example", std::string(64, 'f'), kViewNow + 86400, 0,
                                   "sealed-chain", "sealed-key"},
                 StoredRemoteState{"pending", "wait \"a\"", kViewNow}, StoredResult{"received", 0}},
      StoredHost{"other.example", std::nullopt, std::nullopt, std::nullopt},
      StoredHost{"MAIN.example", std::nullopt, StoredRemoteState{"issued", std::nullopt, 1},
                 std::nullopt},
  };
  const AdminHttpsView view = make_admin_https_view(
      state,
      link_of({"main.example", "www.example", "new.example", "other.example"}, "main.example"),
      AdminHttpsServing::Https, kViewNow);
  const std::string text = json_to_text(view);
  // The certificate and remote state at the top repeat those of the primary host. Of the four link
  // hosts only main.example holds a certificate, valid for another day, so three requests are
  // required; new.example has no stored entry and still gets a row with nulls.
  EXPECT_EQ(
      text,
      R"({"service":"https://skerrow.net","linked":true,"fqdn":"main.example",)"
      R"("enabled":true,"serving":"https",)"
      R"("certificate":{"host":"main.example","notAfter":"2023-11-15T22:13:20Z",)"
      R"("receivedAt":"1970-01-01T00:00:00Z"},)"
      R"("remote":{"status":"pending","error":"wait \"a\"","at":"2023-11-14T22:13:20Z"},)"
      R"("hosts":[{"host":"main.example","primary":true,"certificate":{"host":"main.example",)"
      R"("notAfter":"2023-11-15T22:13:20Z","receivedAt":"1970-01-01T00:00:00Z"},)"
      R"("remote":{"status":"pending","error":"wait \"a\"","at":"2023-11-14T22:13:20Z"},)"
      R"("lastResult":{"code":"received","at":"1970-01-01T00:00:00Z"}},)"
      R"({"host":"www.example","primary":false,"certificate":null,)"
      R"("remote":{"status":"not_requested","error":null,"at":"1970-01-01T00:00:05Z"},)"
      R"("lastResult":null},)"
      R"({"host":"new.example","primary":false,"certificate":null,"remote":null,)"
      R"("lastResult":null},)"
      R"({"host":"other.example","primary":false,"certificate":null,"remote":null,)"
      R"("lastResult":null}],)"
      R"("lastResult":{"code":"applied","at":"2023-11-14T22:12:50Z"},)"
      R"("nextCheckAt":"2023-11-14T22:13:50Z","applyNotBefore":null,)"
      R"("quota":{"limit":5,"windowDays":30,"required":3,"recent":0}})");
  // The stored chain and key both contain "sealed" and the run of 64 f's would contain "ffff", so
  // these two searches show that none of the three values reaches the JSON.
  EXPECT_EQ(text.find("sealed"), std::string::npos);
  EXPECT_EQ(text.find("ffff"), std::string::npos);

  // A check due in the past is shown as due now.
  state.last_check_at = 0;
  // From a last check at 0 the next would be due at second 60 of 1970, so the current time is
  // expected instead.
  EXPECT_EQ(make_admin_https_view(state, link_of({"a"}, "a"), AdminHttpsServing::Https, kViewNow)
                .next_check_at,
            "2023-11-14T22:13:20Z");
  // With checking disabled there is no next check at all, although the link and the last check
  // time are still there.
  state.enabled = false;
  EXPECT_EQ(make_admin_https_view(state, link_of({"a"}, "a"), AdminHttpsServing::Off, kViewNow)
                .next_check_at,
            std::nullopt);
}

TEST(AdminHttpsView, WindowsAroundNow) {
  Stored state;
  // The quota window is 30 days, or 30 * 86400 = 2592000 seconds, and a request exactly that old
  // has left it. The two extreme values guard the arithmetic: subtracting the minimum from the
  // current time, or adding the window to the maximum, would overflow a signed 64-bit integer.
  state.requests = {kViewNow - 2591999, kViewNow - 2592000, kViewNow + 100,
                    std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max()};
  // The limit is shown only while it lies strictly after now: one second ago and exactly now both
  // give null, one second ahead gives 22:13:21.
  for (const std::int64_t offset : {-1, 0, 1}) {
    SCOPED_TRACE(offset);
    state.apply_not_before = kViewNow + offset;
    const AdminHttpsView view =
        make_admin_https_view(state, std::nullopt, AdminHttpsServing::Off, kViewNow);
    EXPECT_EQ(view.apply_not_before,
              offset == 1 ? std::optional<std::string>("2023-11-14T22:13:21Z") : std::nullopt);
    // 2591999 s ago, in the future and at the far end count; 2592000 s ago and the far
    // past do not.
    EXPECT_EQ(view.quota.recent, 3U);
  }
  // A time outside the years -9999..9999 shows as the empty text.
  state.apply_not_before = std::numeric_limits<std::int64_t>::max();
  // The field is still set here, unlike the null for a limit that has passed, because this time
  // does lie after now.
  EXPECT_EQ(
      make_admin_https_view(state, std::nullopt, AdminHttpsServing::Off, kViewNow).apply_not_before,
      "");
}

TEST(AdminHttpsView, EveryLinkHostNeedsARequestWithoutEntries) {
  const AdminHttpsView view = make_admin_https_view(Stored{}, link_of({"a", "b", "c"}, "b"),
                                                    AdminHttpsServing::Off, kViewNow);
  EXPECT_EQ(view.quota.required, 3U);
  // Stops the test on a wrong size, before the index below could run past the end.
  ASSERT_EQ(view.hosts.size(), 3U);
  // "b" is second in the link, so the primary mark follows the name and not the first position.
  EXPECT_TRUE(view.hosts[1].primary);
  EXPECT_FALSE(view.certificate);
}

} // namespace
} // namespace kestrum
