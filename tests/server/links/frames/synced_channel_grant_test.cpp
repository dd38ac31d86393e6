#include "links/frames/synced_channel_grant.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/channels/channel_flags_line.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

TEST(SyncedChannelGrant, ReadsAsALiveGrantThatIsNotSentOnAndCarriesTheMark) {
  for (const bool operator_rights : {true, false}) {
    const MessageType type =
        operator_rights ? MessageType::ChannelPublicLine : MessageType::ChannelVoiceLine;
    const LinkFrame grant = synced_channel_grant(operator_rights, "#Mod", "Carol", -12);
    EXPECT_EQ(grant.message_type, wire(type));
    EXPECT_EQ(grant.payload, "#Mod Carol -12 1 0 kestrum-ext1 1");
    EXPECT_TRUE(is_synced_channel_grant(grant));
    // A server that does not read the mark reads a grant made now, not to be sent on.
    const auto line = protocol::decode_channel_flags_line(grant, type);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(
        *line,
        (protocol::ChannelFlagsLine{
            .channel = "#Mod", .nick = "Carol", .number = "-12", .flag_a = true, .flag_b = false}));
  }
}

TEST(SyncedChannelGrant, OnlyTheMarkAfterTheFiveFieldsCounts) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    bool synced;
  };
  const std::vector<Case> cases = {
      {8010, "#c carol 7 1 0 kestrum-ext1 1", true},
      {8009, "#c dave 7 1 1 kestrum-ext1 1 later", true},
      {8009, "#c dave 7 1 0", false},              // a live grant
      {8009, "#c dave 7 1 0 kestrum-ext1", false}, // the marker alone
      {8009, "#c dave 7 1 0 kestrum-ext1 0", false},
      {8009, "#c dave 7 1 0 \"kestrum-ext1 1\"", false}, // one quoted field
      {8010, "#c carol 7 1 kestrum-ext1 1", false},      // the marker in the flag's place
      {8008, "#c carol 7 1 0 kestrum-ext1 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " [" + c.payload + "]");
    EXPECT_EQ(is_synced_channel_grant(LinkFrame{c.type, SharedBytes::copy_of(c.payload)}),
              c.synced);
  }
}

} // namespace
} // namespace kestrum
