#include "documents/listener_settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

// One row read both ways as the row's document type.
using DocumentCase = testing::TypedBothPathsCase;

template <class T>
constexpr testing::BothPathsRow<T> setting_row{};

class DocumentTable : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTable, ReadsBothWays) {
  GetParam().expect_outcomes();
}

using Keepalive = TcpKeepaliveSettings;
using Payload = ClientPayloadLimitSettings;
using Liveness = ServerLivenessProbeSettings;
using HashProof = XkpHashProofSettings;
using Compression = XkpCompressionSettings;

INSTANTIATE_TEST_SUITE_P(
    Tuning, DocumentTable,
    ::testing::Values(
        setting_row<Keepalive>("KeepaliveEmpty", "{}", R"(ok {"timeSecs":60,"intervalSecs":10})"),
        setting_row<Keepalive>("KeepaliveEachKeyAlone", R"({"timeSecs":0})",
                               R"(ok {"timeSecs":0,"intervalSecs":10})"),
        setting_row<Keepalive>("KeepaliveShortSequence", "[15]",
                               R"(ok {"timeSecs":15,"intervalSecs":10})"),
        setting_row<Keepalive>("KeepaliveWholeRange", R"({"intervalSecs":18446744073709551615})",
                               R"(ok {"timeSecs":60,"intervalSecs":18446744073709551615})"),
        setting_row<Keepalive>(
            "KeepaliveUnknownKey", R"({"timeSecs":120,"intervalSecs":15,"extra":1})",
            "unknown field `extra`, expected `timeSecs` or `intervalSecs` at line 1 "
            "column 41"),
        setting_row<Keepalive>("KeepaliveRepeatedKey", R"({"timeSecs":1,"timeSecs":2})",
                               "duplicate field `timeSecs` at line 1 column 24",
                               R"(ok {"timeSecs":2,"intervalSecs":10})"),
        setting_row<Keepalive>(
            "KeepaliveFraction", R"({"timeSecs":10.0})",
            "invalid type: floating point `10.0`, expected u64 at line 1 column 16"),
        setting_row<Keepalive>("KeepaliveNull", R"({"timeSecs":null})",
                               "invalid type: null, expected u64 at line 1 column 16"),
        setting_row<Keepalive>("KeepaliveLongSequence", "[1,2,3]",
                               "trailing characters at line 1 column 6",
                               "invalid length 3, expected fewer elements in array"),
        setting_row<Payload>("PayloadRetiredKeyTakesAnything",
                             R"({"defaultMaxPayload":4096,"kestrumClientNamePrefix":{"a":[1,2]}})",
                             R"(ok {"defaultMaxPayload":4096,"kestrumClientMaxPayload":65535})"),
        setting_row<Payload>("PayloadRetiredKeyTwice",
                             R"({"kestrumClientNamePrefix":1,"kestrumClientNamePrefix":null})",
                             "duplicate field `kestrumClientNamePrefix` at line 1 column 54",
                             R"(ok {"defaultMaxPayload":8192,"kestrumClientMaxPayload":65535})"),
        setting_row<Payload>("PayloadRetiredElement", R"([8192,4096,"x"])",
                             R"(ok {"defaultMaxPayload":8192,"kestrumClientMaxPayload":4096})"),
        setting_row<Payload>("PayloadLongSequence", R"([8192,4096,"x",0])",
                             "trailing characters at line 1 column 16",
                             "invalid length 4, expected fewer elements in array"),
        setting_row<Payload>("PayloadTooLarge", R"({"defaultMaxPayload":70000})",
                             "invalid value: integer `70000`, expected u16 at line 1 column 26"),
        setting_row<Payload>(
            "PayloadUnknownKeyListsRetired", R"({"x":1})",
            "unknown field `x`, expected one of `defaultMaxPayload`, "
            "`kestrumClientMaxPayload`, `kestrumClientNamePrefix` at line 1 column 4"),
        setting_row<Liveness>("LivenessAnyValueReads", R"({"replyTimeoutMs":20000})",
                              R"(ok {"replyTimeoutMs":20000})"),
        setting_row<Liveness>("LivenessRetiredNull", R"({"clientNamePrefix":null})",
                              R"(ok {"replyTimeoutMs":5000})"),
        setting_row<Liveness>("LivenessRetiredElement", R"([1,{"any":[]}])",
                              R"(ok {"replyTimeoutMs":1})"),
        setting_row<HashProof>("HashProofRetiredKey",
                               R"({"replyTimeoutSecs":0,"intervalSecs":"x"})",
                               R"(ok {"replyTimeoutSecs":0})"),
        setting_row<HashProof>("HashProofRetiredValueWellFormed", R"({"intervalSecs":[1,}]})",
                               "expected value at line 1 column 20",
                               "expected value at line 1 column 20"),
        setting_row<Compression>("CompressionEmptySequence", "[]", R"(ok {"minBytes":512})"),
        setting_row<Compression>("CompressionTwoElements", "[1024,0]",
                                 "trailing characters at line 1 column 7",
                                 "invalid length 2, expected fewer elements in array"),
        setting_row<Compression>("CompressionLargest", R"({"minBytes":4294967295})",
                                 R"(ok {"minBytes":4294967295})"),
        setting_row<Compression>(
            "CompressionTooLarge", R"({"minBytes":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 22"),
        setting_row<Compression>("CompressionUnknownKey", R"({"x":1})",
                                 "unknown field `x`, expected `minBytes` at line 1 column 4"),
        setting_row<Compression>(
            "CompressionNotADocument", R"("512")",
            "invalid type: string \"512\", expected struct XkpCompressionSettings at "
            "line 1 column 5")),
    [](const auto& row_info) { return row_info.param.name; });

const std::string kEndpoint = R"({"address":"0.0.0.0","port":8888})";

INSTANTIATE_TEST_SUITE_P(
    ListenerAndIdentity, DocumentTable,
    ::testing::Values(
        setting_row<ListenerDocument>("ListenerEmptyList", R"({"endpoints":[]})",
                                      R"(ok {"endpoints":[]})"),
        setting_row<ListenerDocument>("ListenerRepeatsKept",
                                      R"({"endpoints":[)" + kEndpoint + R"(,["::",0],)" +
                                          kEndpoint + "]}",
                                      R"(ok {"endpoints":[)" + kEndpoint +
                                          R"(,{"address":"::","port":0},)" + kEndpoint + "]}"),
        setting_row<ListenerDocument>("ListenerMissing", "{}",
                                      "missing field `endpoints` at line 1 column 2"),
        setting_row<ListenerDocument>(
            "ListenerEmptySequence", "[]",
            "invalid length 0, expected struct ListenerDocument with 1 element at "
            "line 1 column 2"),
        setting_row<ListenerDocument>("ListenerLongSequence", "[[],1]",
                                      "trailing characters at line 1 column 5",
                                      "invalid length 2, expected fewer elements in array"),
        setting_row<EndpointDocument>("EndpointSequence", R"(["127.0.0.1",65535])",
                                      R"(ok {"address":"127.0.0.1","port":65535})"),
        setting_row<EndpointDocument>("EndpointAddressOnly", R"({"address":"0.0.0.0"})",
                                      "missing field `port` at line 1 column 21"),
        setting_row<EndpointDocument>("EndpointNeither", "{}",
                                      "missing field `address` at line 1 column 2"),
        setting_row<EndpointDocument>("EndpointThirdKey", R"({"address":"a","port":1,"tls":true})",
                                      "unknown field `tls`, expected `address` or `port` at line 1 "
                                      "column 29"),
        setting_row<EndpointDocument>(
            "EndpointPortTooLarge", R"(["a",65536])",
            "invalid value: integer `65536`, expected u16 at line 1 column 10"),
        setting_row<EndpointDocument>(
            "EndpointPortNegative", R"(["a",-1])",
            "invalid value: integer `-1`, expected u16 at line 1 column 7"),
        setting_row<EndpointDocument>("EndpointPortZero", R"(["a",0])",
                                      R"(ok {"address":"a","port":0})"),
        setting_row<EndpointDocument>(
            "EndpointShortSequence", R"(["a"])",
            "invalid length 1, expected struct EndpointDocument with 2 elements "
            "at line 1 column 5"),
        setting_row<EndpointDocument>("EndpointAddressNull", R"({"address":null,"port":1})",
                                      "invalid type: null, expected a string at line 1 column 15"),
        setting_row<IdentityDocument>("IdentityEmptyId", R"({"serverId":""})",
                                      R"(ok {"serverId":""})"),
        setting_row<IdentityDocument>("IdentitySequence", R"(["id-1"])",
                                      R"(ok {"serverId":"id-1"})"),
        setting_row<IdentityDocument>("IdentityNull", R"({"serverId":null})",
                                      "invalid type: null, expected a string at line 1 column 16"),
        setting_row<IdentityDocument>(
            "IdentityOtherKey", R"({"serverId":"a","name":"b"})",
            "unknown field `name`, expected `serverId` at line 1 column 22"),
        setting_row<IdentityDocument>(
            "IdentityEmptySequence", "[]",
            "invalid length 0, expected struct IdentityDocument with 1 element at "
            "line 1 column 2")),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ListenerSettingsTest, DocumentsReadBackWhatTheyWrite) {
  const ListenerDocument listener{{{"::1", 1}, {"192.0.2.1", 8888}}};
  EXPECT_EQ(json_to_text(listener),
            R"({"endpoints":[{"address":"::1","port":1},{"address":"192.0.2.1","port":8888}]})");
  EXPECT_EQ(json_from_text<ListenerDocument>(json_to_text(listener)), listener);
  const IdentityDocument identity{"a\"b"};
  EXPECT_EQ(json_to_text(identity), R"({"serverId":"a\"b"})");
  EXPECT_EQ(json_from_text<IdentityDocument>(json_to_text(identity)), identity);
  const ClientPayloadLimitSettings payload{1, 2};
  EXPECT_EQ(json_from_value<ClientPayloadLimitSettings>(json_to_value(payload)), payload);
  EXPECT_EQ(json_to_value(payload).to_json_text(),
            R"({"defaultMaxPayload":1,"kestrumClientMaxPayload":2})");
}

// --- Values put back after loading.

struct NormalizeCase {
  std::string name;
  std::function<std::string()> normalize; // runs the check, answers the document written
  std::string after;
  std::string line; // the diagnostic line, "" when the document is kept
};

template <class T>
NormalizeCase check(std::string name, T settings, std::string after, std::string line = {}) {
  return NormalizeCase{std::move(name),
                       [settings, expect_change = !line.empty()]() mutable {
                         const bool changed = normalize_tuning_settings(settings);
                         EXPECT_EQ(changed, expect_change);
                         return json_to_text(settings);
                       },
                       std::move(after), std::move(line)};
}

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, OutOfRangeDocumentsGetTheirDefaults) {
  std::vector<std::string> lines;
  std::string after;
  {
    ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    after = GetParam().normalize();
  }
  EXPECT_EQ(after, GetParam().after);
  if (GetParam().line.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{GetParam().line + "\n"});
  }
}

const std::string kKeepaliveDefault = R"({"timeSecs":60,"intervalSecs":10})";
const std::string kKeepaliveLine = "KESTRUM_SETTINGS_DEGRADED error_id=tcp-keepalive-out-of-range";
const std::string kPayloadDefault = R"({"defaultMaxPayload":8192,"kestrumClientMaxPayload":65535})";
const std::string kPayloadLine = "KESTRUM_SETTINGS_DEGRADED error_id=client-payload-limits-invalid";
const std::string kLivenessLine =
    "KESTRUM_SETTINGS_DEGRADED error_id=server-liveness-probe-invalid field=replyTimeoutMs";
const std::string kHashProofLine =
    "KESTRUM_SETTINGS_DEGRADED error_id=xkp-hash-proof-invalid field=replyTimeoutSecs";
const std::string kCompressionLine =
    "KESTRUM_SETTINGS_DEGRADED error_id=xkp-compression-invalid field=minBytes";

INSTANTIATE_TEST_SUITE_P(
    Ranges, NormalizeTable,
    ::testing::Values(
        check("KeepaliveZeroTime", Keepalive{0, 10}, kKeepaliveDefault, kKeepaliveLine),
        check("KeepaliveZeroInterval", Keepalive{60, 0}, kKeepaliveDefault, kKeepaliveLine),
        check("KeepaliveAboveRange", Keepalive{32768, 10}, kKeepaliveDefault, kKeepaliveLine),
        check("KeepaliveRangeEnds", Keepalive{1, 32767}, R"({"timeSecs":1,"intervalSecs":32767})"),
        check("PayloadZeroLimit", Payload{8192, 0}, kPayloadDefault, kPayloadLine),
        check("PayloadSmallest", Payload{1, 1},
              R"({"defaultMaxPayload":1,"kestrumClientMaxPayload":1})"),
        check("LivenessAboveRange", Liveness{20000}, R"({"replyTimeoutMs":5000})", kLivenessLine),
        check("LivenessZero", Liveness{0}, R"({"replyTimeoutMs":5000})", kLivenessLine),
        check("LivenessRangeEnd", Liveness{10000}, R"({"replyTimeoutMs":10000})"),
        check("HashProofZero", HashProof{0}, R"({"replyTimeoutSecs":30})", kHashProofLine),
        check("HashProofHuge", HashProof{UINT64_MAX},
              R"({"replyTimeoutSecs":18446744073709551615})"),
        check("CompressionZero", Compression{0}, R"({"minBytes":512})", kCompressionLine),
        check("CompressionOne", Compression{1}, R"({"minBytes":1})")),
    [](const auto& row_info) { return row_info.param.name; });

} // namespace
} // namespace kestrum
