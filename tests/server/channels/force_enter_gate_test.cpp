/*
 * Checks membership_gate_passes row by row: settings, a user level and the joined channels go in,
 * and a pass or a refusal comes out. gate() builds the settings, and each GateCase row runs as a
 * test of its own through the parameterised fixture.
 */
#include "channels/force_enter_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The two leading flags are the gate switch and the exclusion of force-enter channels, in that
// order. Force-enter itself is off by default, so the refusing rows show that the gate works
// without it.
ForceEnterSettings gate(bool gate_enabled, bool exclude, std::vector<std::string> rule_channels,
                        bool enabled = false) {
  ForceEnterSettings settings;
  settings.enabled = enabled;
  settings.membership_gate_enabled = gate_enabled;
  settings.exclude_from_membership_gate = exclude;
  for (std::string& channel : rule_channels) {
    // The rules name only the Leech level, yet a User whose sole channel is #lobby is refused too:
    // the exclusion goes by channel, whatever level the rule is for.
    settings.rules.push_back(ForceEnterRule{std::move(channel), {ForceEnterLevel::Leech}});
  }
  return settings;
}

// The name becomes part of the test's name, so it must be unique within the table and hold only
// letters, digits or underscores.
struct GateCase {
  std::string name;
  ForceEnterSettings settings;
  UserLevel level;
  std::vector<std::string> joined;
  bool passes;
};

class MembershipGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(MembershipGate, Decides) {
  const GateCase& c = GetParam();
  EXPECT_EQ(membership_gate_passes(c.settings, c.level, c.joined), c.passes);
}

// With exclusion on, one joined channel outside the rules is enough to pass, and the order of the
// channels does not matter: rules #a and #b with #b and #a joined leave nothing over, so the user
// is refused. Names are compared exactly, so #Lobby is not the excluded #lobby and counts as
// another channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, MembershipGate,
    ::testing::Values(
        // Levels from Moderator up always pass.
        GateCase{
            "ModeratorInNoChannel", gate(true, true, {"#lobby"}), UserLevel::Moderator, {}, true},
        GateCase{"ModeratorOnlyInForcedChannel",
                 gate(true, true, {"#lobby"}),
                 UserLevel::Moderator,
                 {"#lobby"},
                 true},
        GateCase{"ConsoleInNoChannel", gate(true, false, {}), UserLevel::Console, {}, true},
        // The gate off lets everyone pass, whatever the force-enter switch.
        GateCase{"GateOffWhileForceEnterOn",
                 gate(false, true, {"#lobby"}, true),
                 UserLevel::Leech,
                 {},
                 true},
        // Not excluding: any channel counts.
        GateCase{"LeechInNoChannel", gate(true, false, {"#lobby"}), UserLevel::Leech, {}, false},
        GateCase{"LeechInAForcedChannel",
                 gate(true, false, {"#lobby"}),
                 UserLevel::Leech,
                 {"#lobby"},
                 true},
        GateCase{"LeechInAnotherChannel",
                 gate(true, false, {"#lobby"}),
                 UserLevel::Leech,
                 {"#chat"},
                 true},
        // Excluding the force-enter channels.
        GateCase{"ExcludingInNoChannel", gate(true, true, {}), UserLevel::User, {}, false},
        GateCase{"ExcludingWithoutRules", gate(true, true, {}), UserLevel::User, {"#lobby"}, true},
        GateCase{"OnlyInTheForcedChannel",
                 gate(true, true, {"#lobby"}),
                 UserLevel::User,
                 {"#lobby"},
                 false},
        GateCase{"AlsoInAnotherChannel",
                 gate(true, true, {"#lobby"}),
                 UserLevel::User,
                 {"#lobby", "#chat"},
                 true},
        GateCase{"OnlyInForcedChannels",
                 gate(true, true, {"#a", "#b"}),
                 UserLevel::Leech,
                 {"#b", "#a"},
                 false},
        GateCase{
            "LetterCaseCounts", gate(true, true, {"#lobby"}), UserLevel::User, {"#Lobby"}, true}),
    [](const auto& row_info) { return row_info.param.name; });

} // namespace
} // namespace kestrum
