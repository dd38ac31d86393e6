/*
 * Checks how a local client address is swapped for an external one at login. The tests follow the
 * steps in order: classify the source address, decide from the settings, the detected address and
 * the user level, then report the decision as a diagnostic line and an operation event. The
 * reporting tests get their input from the real decision function, so a change to the decision
 * rules can fail them too.
 */
#include "login/refusals/address_conversion.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/operation_event_capture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// Addresses are packed with the first octet in the top byte, here 203.0.113.7. The unsigned suffix
// matters because 203 shifted by 24 does not fit a signed 32-bit int.
constexpr std::uint32_t kExternal = (203U << 24U) | (0U << 16U) | (113U << 8U) | 7U;
constexpr std::uint32_t kDetected = (198U << 24U) | (51U << 16U) | (100U << 8U) | 2U;

TEST(LocalToGlobal, LocalAddressBoundaries) {
  struct Case {
    std::string_view address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.1", true},         {"127.0.0.1", true},          {"192.168.1.5", true},
      {"172.15.0.1", false},      {"172.16.0.1", true},         {"172.31.255.255", true},
      {"172.32.0.1", false},      {"169.254.3.4", true},        {"169.253.3.4", false},
      {"0.0.0.0", true},          {"0.0.0.1", false},           {"8.8.8.8", false},
      {"::ffff:10.1.2.3", true},  {"::ffff:8.8.8.8", false},    {"fd00::1", true},
      {"fc00::1", true},          {"fe80::1", true},            {"febf::1", true},
      {"fec0::1", false},         {"::1", true},                {"::", true},
      {"::2", false},             {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local2global_source(test_address(c.address)), c.local) << c.address;
  }
}

TEST(LocalToGlobal, Decisions) {
  using Kind = Local2GlobalDecision::Kind;
  struct Case {
    std::string_view name;
    Local2GlobalSettings settings;
    std::uint32_t detected;
    std::string_view source;
    std::uint8_t level;
    Kind kind;
    std::string_view reported_source; // Replaced / Unresolved
    std::string_view external;        // Replaced
  };
  // An address of 0 means that none is known. With the moderator-only switch on, levels 0 and 1
  // are left alone and level 2 gets the replacement. The public-address row has both external
  // addresses and a high level, so the source alone must rule it out.
  const Case cases[] = {
      {"leech under moderator-only", {kExternal, true}, 0, "192.168.1.5", 0, Kind::NotApplicable, "", ""},
      {"user under moderator-only", {kExternal, true}, 0, "192.168.1.5", 1, Kind::NotApplicable, "", ""},
      {"moderator under moderator-only", {kExternal, true}, 0, "192.168.1.5", 2, Kind::Replaced, "192.168.1.5", "203.0.113.7"},
      {"user without the switch", {kExternal, false}, 0, "192.168.1.5", 1, Kind::Replaced, "192.168.1.5", "203.0.113.7"},
      {"public address", {kExternal, false}, kDetected, "8.8.8.8", 3, Kind::NotApplicable, "", ""},
      {"configured wins over detected", {kExternal, false}, kDetected, "10.0.0.9", 1, Kind::Replaced, "10.0.0.9", "203.0.113.7"},
      {"detected when none configured", {0, false}, kDetected, "10.0.0.9", 1, Kind::Replaced, "10.0.0.9", "198.51.100.2"},
      {"neither known", {0, false}, 0, "10.0.0.9", 1, Kind::Unresolved, "10.0.0.9", ""},
      {"mapped address judged as IPv4", {kExternal, false}, 0, "::ffff:10.1.2.3", 1, Kind::Replaced, "10.1.2.3", "203.0.113.7"},
      {"IPv6 local", {0, false}, 0, "fe80::1", 1, Kind::Unresolved, "fe80::1", ""},
  };
  for (const auto& c : cases) {
    const auto decision =
        local2global_decision(c.settings, c.detected, test_address(c.source), c.level);
    EXPECT_EQ(decision.kind, c.kind) << c.name;
    // The address fields carry meaning only for some kinds: the source for Replaced and
    // Unresolved, the external address for Replaced. The table leaves the others empty, so they
    // are not compared.
    if (c.kind != Kind::NotApplicable) {
      EXPECT_EQ(ip_address_text(decision.source), c.reported_source) << c.name;
    }
    if (c.kind == Kind::Replaced) {
      EXPECT_TRUE(decision.external.is_v4()) << c.name;
      EXPECT_EQ(ip_address_text(decision.external), c.external) << c.name;
    }
  }
}

TEST(LocalToGlobal, SettingsFromLiveWord) {
  // Bit 32 holds the moderator-only switch and the low 32 bits hold the address. Both addresses
  // have bit 31 set, since 203 and 198 are above 127, so a reader that took the switch from the
  // wrong bit would fail the second check.
  EXPECT_EQ(Local2GlobalSettings::from_word((std::uint64_t{1} << 32U) | kExternal),
            (Local2GlobalSettings{kExternal, true}));
  EXPECT_EQ(Local2GlobalSettings::from_word(kDetected), (Local2GlobalSettings{kDetected, false}));
}

class LocalToGlobalReport : public ::testing::Test {
protected:
  OperationEventRecorder recorder(bool accepts) {
    capture.accept = accepts;
    return capture.recorder();
  }
  testing::OperationEventCapture capture;
  std::vector<testing::CapturedOperationEvent>& recorded = capture.events;
  // Declared before the sink, whose callback appends here: members are destroyed in reverse order,
  // so the vector outlives the callback.
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(LocalToGlobalReport, ReplacedLogsAndRecords) {
  const auto decision =
      local2global_decision({kExternal, false}, 0, test_address("::ffff:192.168.1.5"), 2);
  report_local2global(recorder(true), "alice", decision);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "KESTRUM_LOCAL2GLOBAL_REPLACED user=alice from=192.168.1.5 to=203.0.113.7\n");
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0], (testing::CapturedOperationEvent{
                             "local2global.login_notified",
                             R"({"from":"192.168.1.5","to":"203.0.113.7","username":"alice"})"}));
}

TEST_F(LocalToGlobalReport, UnresolvedLogsAndRecordsAndRefusalIsReported) {
  const auto decision = local2global_decision({}, 0, test_address("10.0.0.1"), 1);
  report_local2global(recorder(false), "bob", decision);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "KESTRUM_LOCAL2GLOBAL_UNRESOLVED user=bob from=10.0.0.1\n");
  EXPECT_EQ(lines[1],
            "KESTRUM_OPERATION_LOG_DEGRADED event=local2global.unknown_external_address\n");
  // The capture keeps an event even when it answers with a refusal, so the attempt can still be
  // checked beside the degraded line.
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0], (testing::CapturedOperationEvent{"local2global.unknown_external_address",
                                                          R"({"from":"10.0.0.1","username":"bob"})"}));
}

TEST_F(LocalToGlobalReport, NotApplicableAndMissingRecorderAreQuiet) {
  // A default-made decision is NotApplicable; the recorder would accept an event, so silence here
  // is the reporter's own choice.
  report_local2global(recorder(true), "carol", Local2GlobalDecision{});
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(recorded.empty());
  report_local2global(OperationEventRecorder{}, "carol",
                      local2global_decision({kExternal, false}, 0, test_address("10.0.0.1"), 1));
  EXPECT_EQ(lines.size(), 1U); // the line, and no record nor degraded line
}

} // namespace
} // namespace kestrum
