/*
 * Checks the JSON written for status answers, then the reading of two requests. Documents are
 * built directly, either with default values or with all fields given, and compared as whole
 * strings. Values that are absent appear as null and empty lists as `[]`, so a client finds the
 * same keys in both cases. Enumerations are written as fixed words, which the tests spell out by
 * hand.
 */
#include "documents/admin_api/status_documents.hpp"

#include <gtest/gtest.h>

#include "documents/admin_api/request_body.hpp"
#include "settings/vwb_backup.hpp"

namespace kestrum::admin_api {
namespace {

TEST(StatusDocuments, AbsentValuesAreNullAndNoKeyIsLeftOut) {
  // The lambda sets one field and leaves the rest at their defaults, so the text shows what a
  // document says before anything has been found out. Even then the states are words, such as
  // `not_yet` and `unknown`, and not null.
  EXPECT_EQ(json_to_text([] {
              ExternalAddressDocument document;
              document.service = "https://check.example";
              return document;
            }()),
            R"({"service":"https://check.example","address":null,"status":"not_yet",)"
            R"("source":null,"ipv6":null,"ipv6State":"unknown","ipv6Observed":null,)"
            R"("ipv6ObservedState":"not_yet","ipv6Mismatch":false})");
  // The fields are filled by position, so their order in the struct is part of what this line
  // relies on. The two IPv6 addresses differ in order to tell the own address from the observed
  // one.
  EXPECT_EQ(
      json_to_text(ExternalAddressDocument{
          "s", "203.0.113.9", ExternalAddressStatus::Succeeded, ExternalAddressSource::Upnp,
          "2001:db8::1", Ipv6State::Available, "2001:db8::2", Ipv6ObservedState::Observed, true}),
      R"({"service":"s","address":"203.0.113.9","status":"succeeded","source":"upnp",)"
      R"("ipv6":"2001:db8::1","ipv6State":"available","ipv6Observed":"2001:db8::2",)"
      R"("ipv6ObservedState":"observed","ipv6Mismatch":true})");

  EXPECT_EQ(json_to_text([] {
              ServerNameCheckDocument document;
              document.host = "nap.example";
              return document;
            }()),
            R"({"host":"nap.example","verdict":"unresolved","resolved":[],"external":null,)"
            R"("externalFixed":false,"ipv6":null})");
  // `ipv6` is null above and an object here. Inside that object the same rule applies again: the
  // empty list stays `[]` and the absent `local` is null.
  EXPECT_EQ(json_to_text(ServerNameCheckDocument{
                "h",
                ServerNameIpv4Verdict::ExternalUnknown,
                {"10.0.0.1"},
                "203.0.113.9",
                true,
                ServerNameIpv6Check{ServerNameIpv6Verdict::NoAaaa, {}, std::nullopt}}),
            R"({"host":"h","verdict":"external_unknown","resolved":["10.0.0.1"],)"
            R"("external":"203.0.113.9","externalFixed":true,)"
            R"("ipv6":{"verdict":"no_aaaa","resolved":[],"local":null}})");

  EXPECT_EQ(json_to_text(UpdateNoticeDocument{"1.2.0", std::nullopt}),
            R"({"currentVersion":"1.2.0","available":null})");
  // The release is nested under `available` as a whole; without one, as above, the key holds null
  // rather than an object of nulls.
  EXPECT_EQ(json_to_text(UpdateNoticeDocument{
                "1.2.0", AvailableRelease{"1.3.0", "2026-12-01", "https://u/r", "ab", "fixes"}}),
            R"({"currentVersion":"1.2.0","available":{"version":"1.3.0","released":"2026-12-01",)"
            R"("url":"https://u/r","sha256":"ab","notes":"fixes"}})");
}

// The check's own verdicts are the document's: each one has its word.
TEST(StatusDocuments, EveryServerNameVerdictHasItsWord) {
  using V4 = ServerNameIpv4Verdict;
  using V6 = ServerNameIpv6Verdict;
  // The expected words include their JSON quotes. `NoAddress` is the one whose word, `unresolved`,
  // does not follow its name. The loop sees only the pairs listed, so a new verdict needs a row
  // here to be checked.
  const std::vector<std::pair<V4, std::string_view>> ipv4{
      {V4::Match, R"("match")"},
      {V4::Mismatch, R"("mismatch")"},
      {V4::Private, R"("private")"},
      {V4::NoAddress, R"("unresolved")"},
      {V4::ExternalUnknown, R"("external_unknown")"}};
  for (const auto& [verdict, word] : ipv4) {
    EXPECT_EQ(json_to_text(verdict), word);
  }
  // A separate enumeration from the IPv4 one, although `match` and `mismatch` are spelled the same
  // in both.
  const std::vector<std::pair<V6, std::string_view>> ipv6{{V6::Match, R"("match")"},
                                                          {V6::Mismatch, R"("mismatch")"},
                                                          {V6::NoAaaa, R"("no_aaaa")"},
                                                          {V6::Stale, R"("stale")"}};
  for (const auto& [verdict, word] : ipv6) {
    EXPECT_EQ(json_to_text(verdict), word);
  }
}

TEST(StatusDocuments, ListsOfRecordsWithTheirWords) {
  // The revision is the largest u64 and must keep all its digits. The two endpoints differ only in
  // address, state and error, showing `errorId` once as null and once as text.
  EXPECT_EQ(json_to_text(ListenerStatusDocument{
                18446744073709551615u,
                DataPlaneState::Degraded,
                {{"0.0.0.0", 8888, ListenerEndpointState::Listening, std::nullopt},
                 {"::", 8888, ListenerEndpointState::Retrying, "bind_failed"}}}),
            R"({"desiredRevision":18446744073709551615,"dataPlaneState":"degraded",)"
            R"("endpoints":[{"address":"0.0.0.0","port":8888,"state":"listening","errorId":null},)"
            R"({"address":"::","port":8888,"state":"retrying","errorId":"bind_failed"}]})");
  // Results keep their given order, and port 0 is written like any other number.
  EXPECT_EQ(json_to_text(PortVerificationResponse{
                "s", {{80, PortReachability::RateLimited}, {0, PortReachability::ProbeFailed}}}),
            R"({"service":"s","results":[{"port":80,"result":"rate_limited"},)"
            R"({"port":0,"result":"probe_failed"}]})");
  EXPECT_EQ(json_to_text(UpnpRunResponse{
                {{8888, UpnpMapping::MappedBehindNat, "192.168.1.1", PortReachability::Reachable},
                 {8889, UpnpMapping::RefusedLease, std::nullopt, PortReachability::NotChecked}}}),
            R"({"results":[{"port":8888,"mapping":"mapped_behind_nat",)"
            R"("routerAddress":"192.168.1.1","reachability":"reachable"},)"
            R"({"port":8889,"mapping":"refused_lease","routerAddress":null,)"
            R"("reachability":"not_checked"}]})");
  EXPECT_EQ(json_to_text(UpnpRunResponse{}), R"({"results":[]})");
  // The C++ field is `template_text` because `template` is a keyword, but the JSON key is plain
  // `template`. The carriage return and line feed come out as the escapes `\r\n`; the file name
  // and directory are the document's defaults.
  EXPECT_EQ(json_to_text([] {
              ProtocolLanguageTemplateDocument document;
              document.template_text = "a\r\n";
              return document;
            }()),
            R"({"suggestedFileName":"template.lng","directory":"languages","template":"a\r\n"})");
}

// The request beside the answers, and the backup storage settings' reading.
TEST(StatusDocuments, PortVerificationAndBackupStorageRequests) {
  // Gives the document written again or the bare refusal text. The status is left out, so these
  // checks do not cover it.
  auto read = [](std::string_view text) -> std::string {
    RequestBody request;
    request.content_type = "application/json";
    request.bytes = text;
    auto ports = read_request_body<PortVerificationRequest>(request);
    return ports ? "ok " + json_to_text(*ports) : ports.error().text;
  };
  // `ports` may be left out in both forms: an empty object and an empty array each give an empty
  // list, not a missing-field refusal.
  EXPECT_EQ(read("{}"), R"(ok {"ports":[]})");
  EXPECT_EQ(read("[]"), R"(ok {"ports":[]})");
  // Zero and the repeated port pass through unchanged, so reading neither filters nor merges the
  // list.
  EXPECT_EQ(read(R"({"ports":[8888,0,8888]})"), R"(ok {"ports":[8888,0,8888]})");
  // The path counts elements from 0, so the second port is `ports[1]`. Its last digit is at column
  // 20: 15 characters up to the comma, then 5.
  EXPECT_EQ(read(R"({"ports":[8888,70000]})"),
            "Failed to deserialize the JSON body into the target type: ports[1]: invalid value: "
            "integer `70000`, expected u16 at line 1 column 20");
  EXPECT_EQ(read(R"({"host":"x"})"),
            "Failed to deserialize the JSON body into the target type: host: unknown field "
            "`host`, expected `ports` at line 1 column 7");

  RequestBody backup;
  backup.content_type = "application/json";
  backup.bytes = R"({"snapshotDirectory":"d","snapshotIntervalHours":4294967296})";
  // 4294967296 is one more than the largest u32. The refusal comes at the value's last digit,
  // before the closing brace is reached, so the keys this body leaves out are not mentioned.
  EXPECT_EQ(read_request_body<VwbBackupSettings>(backup).error().text,
            "Failed to deserialize the JSON body into the target type: snapshotIntervalHours: "
            "invalid value: integer `4294967296`, expected u32 at line 1 column 59");
  backup.bytes = R"({"enabled":true,"snapshotDirectory":"d","snapshotIntervalHours":1,)"
                 R"("snapshotGenerations":2,"serverStorageEnabled":false,)"
                 R"("serverStorageBytes":4294967296})";
  // The same number is accepted for `serverStorageBytes`, which therefore holds more than 32 bits.
  // The missing directory is noticed at the closing brace, column 151, and is required even though
  // `serverStorageEnabled` is false.
  EXPECT_EQ(read_request_body<VwbBackupSettings>(backup).error().text,
            "Failed to deserialize the JSON body into the target type: missing field "
            "`serverStorageDirectory` at line 1 column 151");
}

} // namespace
} // namespace kestrum::admin_api
