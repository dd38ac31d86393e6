/*
 * Feeds provider answers straight into `record_update_answers`, without any request, and reads the
 * stored link document back. The call takes the e-mail and host list the answers were obtained for
 * and writes if the stored link still matches them. The first test covers what a matching call
 * changes, the second that a stale one changes nothing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_link.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum {
namespace skerrow_update_recording_test {
namespace {

using testing::SkerrowLinkFixture;
using C = SkerrowResultCode;
using Names = std::vector<std::string>;

constexpr std::int64_t kRecordNow = 1'700'000'000;
// Starts with a halt on a.example, a halt on the link and an old success, so a row can show these
// being cleared or kept as well as new values being set.
constexpr std::string_view kTwoHosts =
    R"(,"hosts":[{"fqdn":"a.example","halted":"notfqdn"},{"fqdn":"b.example"}],)"
    R"("lastSuccess":{"ip":"198.18.0.1","at":3},"halted":"badauth")";

TEST(SkerrowUpdateRecording, WritesResultsHaltsAndTheLastSuccess) {
  struct Case {
    const char* name;
    std::vector<C> answers;
    std::vector<std::optional<std::string>> host_results; // a.example, b.example
    std::vector<std::optional<std::string>> host_halts;
    std::string last_result;
    std::optional<std::string> halted;
    bool success_set; // "lastSuccess" is the sent address now, else as stored
  };
  const std::optional<std::string> none;
  // Answers pair with hosts by position. A host without an answer keeps its result and halt, and a
  // third answer for two hosts has nowhere to go. "good" and "nochg" lift a host's halt, "nohost"
  // sets one, and "abuse" halts the link, not the host. "dnserr" leaves the halts and the last
  // success as they were.
  const Case cases[] = {
      {"good, nohost", {C::Good, C::Nohost}, {"good", "nohost"}, {none, "nohost"}, "nohost", none, true},
      {"nochg, nochg", {C::Nochg, C::Nochg}, {"nochg", "nochg"}, {none, none}, "nochg", none, true},
      {"nochg, good", {C::Nochg, C::Good}, {"nochg", "good"}, {none, none}, "good", none, true},
      {"no answers", {}, {none, none}, {"notfqdn", none}, "nochg", none, true},
      {"good, abuse, badauth", {C::Good, C::Abuse, C::Badauth}, {"good", "abuse"}, {none, none},
       "abuse", "abuse", false},
      {"all dnserr", {C::Dnserr, C::Dnserr}, {"dnserr", "dnserr"}, {"notfqdn", none}, "dnserr",
       "badauth", false},
      {"one answer for two", {C::Notfqdn}, {"notfqdn", none}, {"notfqdn", none}, "notfqdn", none, true},
  };
  for (const Case& c : cases) {
    SkerrowLinkFixture fixture;
    fixture.store_linked(kTwoHosts);
    const Names both{"a.example", "b.example"};
    EXPECT_EQ(fixture.link().record_update_answers("me@example.org", both, both, c.answers,
                                                   parse_ipv4_address("93.184.216.34"), kRecordNow),
              true)
        << c.name;
    const SkerrowLinkState state = fixture.state();
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& result = state.hosts[i].result;
      // A host that got no answer has no result at all, so the optional is mapped to its code
      // before comparing.
      EXPECT_EQ(result ? std::optional(result->code) : std::nullopt, c.host_results[i]) << c.name << i;
      EXPECT_EQ(state.hosts[i].halted, c.host_halts[i]) << c.name << i;
    }
    EXPECT_EQ(state.last_result, (skerrow::StoredResult{c.last_result, kRecordNow})) << c.name;
    EXPECT_EQ(state.halted, c.halted) << c.name;
    const skerrow::StoredSuccess expected_success =
        c.success_set ? skerrow::StoredSuccess{"93.184.216.34", kRecordNow}
                      : skerrow::StoredSuccess{"198.18.0.1", 3};
    EXPECT_EQ(state.last_success, expected_success) << c.name;
  }
}

TEST(SkerrowUpdateRecording, AStaleSnapshotWritesNothing) {
  struct Case {
    const char* name;
    std::string email;
    Names snapshot;
  };
  // The comparison is exact: the order of the hosts and the letter case of the e-mail both count.
  const Case cases[] = {
      {"host list changed", "me@example.org", {"a.example"}},
      {"hosts reordered", "me@example.org", {"b.example", "a.example"}},
      {"e-mail in another case", "Me@example.org", {"a.example", "b.example"}},
  };
  for (const Case& c : cases) {
    SkerrowLinkFixture fixture;
    fixture.store_linked(kTwoHosts);
    const std::optional<std::string> before = fixture.stored(kSkerrowLinkSection);
    // A "good" would lift the halt of the first host and the link if it were written, so a missed
    // check shows up in the stored text.
    const std::vector<C> answers{C::Good};
    // A stale snapshot is reported as false inside a successful result, not as an error.
    EXPECT_EQ(fixture.link().record_update_answers(c.email, c.snapshot, c.snapshot, answers,
                                                   std::nullopt, kRecordNow),
              false)
        << c.name;
    EXPECT_EQ(fixture.stored(kSkerrowLinkSection), before) << c.name;
  }
}

} // namespace
} // namespace skerrow_update_recording_test
} // namespace kestrum
