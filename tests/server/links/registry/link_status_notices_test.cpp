// Link status notices: the status byte per host, the operator notice of each event,
// and notices relayed by linked servers.

#include "links/registry/link_status_notices.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/registry/link_registry.hpp"
#include "protocol/users/user_mode.hpp"
#include "server/links/registry/link_registry_fixture.hpp"
#include "settings/operator_notice.hpp"

namespace kestrum {
namespace {

// Operators as a desk sees them: each has its notice modes; what it received is kept.
struct Operators {
  // A set bit in modes opts the operator out of the notices sent under that bit, so modes of 0
  // receives everything.
  struct Operator {
    std::uint64_t modes = 0;
    std::vector<std::string> received;
  };
  std::vector<Operator> list;
  // Texts handed to the operation log, kept apart from what any operator received, so a test can
  // tell a notice nobody wanted from one that was not made.
  std::vector<std::string> recorded;

  // The callbacks capture this, so the Operators object must stay where it is and outlive the desk
  // and any registry holding a copy. The tests keep to that by declaring it first.
  LinkNoticeDesk desk() {
    LinkNoticeDesk desk;
    desk.language = ProtocolLanguage::English;
    desk.server_label = "here.example";
    desk.notifier.max_payload = 2048;
    // Stands in for the actor when an event names none: LinkEvent{4, "", false} ends up as
    // "disconnect requested by Console".
    desk.notifier.console_name = [] { return std::string("Console"); };
    desk.notifier.operation_log = [this](std::string_view, std::optional<std::uint64_t>,
                                         std::string_view text, const std::optional<NoticeFields>&) {
      recorded.emplace_back(text);
    };
    desk.recipients = [this](std::uint64_t mode) {
      std::vector<PrivilegedNoticeRecipient> chosen;
      // Taken by reference because the callback below keeps &op; with a copy, the frames would be
      // stored in an object that is gone after the loop step. For the same reason list must not
      // grow or shrink while recipients are in use.
      for (Operator& op : list) {
        // One shared bit is enough to leave the operator out. With modes 0x800, a notice of mode
        // 0x800 is skipped while one of mode 0x4000 is still received.
        if ((op.modes & mode) == 0) {
          chosen.push_back({true, [&op](protocol::SharedBytes frame) {
                              // Drops the first four bytes of the frame so that the remaining text
                              // can be compared with plain strings.
                              op.received.emplace_back(frame.view().substr(4));
                              return true;
                            }});
        }
      }
      return PrivilegedNoticeRecipients(std::move(chosen));
    };
    return desk;
  }
};

// Hosts are looked up without regard to case ("Hub", "HUB" and "hub" share one status), while each
// notice keeps the spelling its event came with.
TEST(LinkStatusNotices, EventsSetTheHostStatusAndTellOperators) {
  Operators operators;
  operators.list = {{0, {}}, {kLinkNoticeMode, {}}}; // the second opted out of link notices
  LinkRegistry registry(LinkRegistryConfig{1, 2048, operators.desk()});

  registry.publish_link_topology_event({.kind = 1, .host = "Hub", .reason = "refused"});
  EXPECT_EQ(registry.server_status("hub"), 0);
  registry.publish_link_topology_event({.kind = 15, .host = "HUB"});
  EXPECT_EQ(registry.server_status("hub"), 0); // unchanged
  registry.publish_link_topology_event({.kind = 16, .host = "leaf", .parent_host = "hub"});
  // The event names Admin as the actor, so the status changes but no notice goes out; the same
  // event with an empty actor two lines on is told to the operators.
  registry.publish_link_event_notice("hub", LinkEvent{4, "Admin", false});
  EXPECT_EQ(registry.server_status("hub"), 5); // set, though the actor's command told them
  registry.publish_link_event_notice("hub", LinkEvent{4, "", false});
  // Here the second value is the host the server was linked through rather than a person, and it
  // appears in the text as "was linked thru hub".
  registry.publish_link_event_notice("leaf", LinkEvent{6, "hub", true});
  EXPECT_EQ(registry.server_status("leaf"), 3);

  // Six events give five texts, in the order they were published; the missing one is the
  // disconnect by Admin.
  const std::vector<std::string> told{
      "Cannot link to Hub - refused.",
      "Server HUB linked.",
      "Server leaf linked thru hub.",
      "Disconnected from hub - disconnect requested by Console.",
      "Disconnected from leaf (was linked thru hub).",
  };
  EXPECT_EQ(operators.list[0].received, told);
  EXPECT_TRUE(operators.list[1].received.empty());
  EXPECT_EQ(operators.recorded, told); // recorded even for those who opted out
}

// Calls the render functions directly, with no registry and no operators, so the structured fields
// can be seen before anything is delivered.
TEST(LinkStatusNotices, NoticesCarryTheirKindSourceAndFields) {
  Operators operators;
  const LinkNoticeDesk desk = operators.desk();
  const auto via = render_link_topology_notice({.kind = 16, .host = "leaf", .parent_host = "hub"}, desk);
  ASSERT_TRUE(via.has_value());
  // Event kinds and notice kinds are separate numberings: topology event 16 becomes notice 58, and
  // link event 2 further down becomes notice 36.
  EXPECT_EQ(via->fields.kind, 58);
  // A topology event names no actor, so the desk's server_label fills the field; the delink below
  // carries its own actor, Admin.
  EXPECT_EQ(via->fields.actor, "here.example");
  EXPECT_EQ(via->fields.fields, (std::vector<std::pair<std::uint8_t, std::string>>{{10, "hub"}}));
  const auto limit =
      render_link_topology_notice({.kind = 7, .host = "x", .address = "10.0.0.1", .limit = 4}, desk);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->text, "Server x (10.0.0.1) tried to link: max servers limit reached (4)");
  const auto delink = render_link_event_notice("hub", LinkEvent{2, "Admin", false}, desk);
  ASSERT_TRUE(delink.has_value());
  EXPECT_EQ(delink->fields.kind, 36);
  EXPECT_EQ(delink->fields.actor, "Admin");
  // Kind 19 has no notice. The result is then an empty optional, so a caller has to test it before
  // reading the text or fields.
  EXPECT_FALSE(render_link_topology_notice({.kind = 19, .host = "x"}, desk).has_value());
}

TEST(LinkStatusNotices, RelayedNoticesGoToTheOperatorsOfTheirCategory) {
  Operators operators;
  // The three operators opt out of nothing, of bit 0x800 alone, and of all the low 32 bits.
  operators.list = {{0, {}}, {0x800, {}}, {0xFFFFFFFF, {}}};
  LinkRegistry registry(LinkRegistryConfig{1, 2048, operators.desk()});
  // Category 3 reaches even the operator with all the low 32 bits set, so no opt-out among those
  // bits applies to it.
  EXPECT_EQ(registry.deliver_relayed_server_notice(3, "everyone"), 3U);
  // Category 8 falls under bit 0x800, which the second and third operators have set; that leaves
  // one recipient.
  EXPECT_EQ(registry.deliver_relayed_server_notice(8, "servers"), 1U);
  EXPECT_EQ(relayed_notice_mode(23), 0x4000U);
  EXPECT_EQ(operators.list[1].received, std::vector<std::string>{"everyone"});
}

// A link whose peer stopped answering: the operators hear it once each way, and while it
// lasts share queries leave the link and the servers behind it out.
TEST(LinkStatusNotices, AStalledLinkIsToldOnceEachWayAndLeftOutOfQueries) {
  using namespace std::chrono_literals;
  Operators operators;
  operators.list = {{0, {}}};
  testing::LinkRegistryFixture fixture(1, 2048, operators.desk());
  fixture.link("b", 20, LinkSessionState::Synchronized, LinkDialect::Kestrum, 4);
  fixture.link("d", 40, LinkSessionState::Synchronized, LinkDialect::Kestrum, 6);
  // An hour ahead, "d" still counts as reachable below, so it is the stall mark and not the time
  // given that takes "b" out.
  const auto later = std::chrono::steady_clock::now() + 1h;
  // Locks the registry itself, so it is called after the block holding the guard has ended. A
  // broadcast that yields nothing becomes an empty list.
  const auto servers = [&fixture] {
    auto guard = fixture.shared.lock();
    const auto broadcast = guard->broadcast_query(1, testing::link_frame(200, "ann x"));
    return broadcast ? broadcast->servers : std::vector<LinkQueryServer>{};
  };
  {
    auto guard = fixture.shared.lock();
    // Server 33 has no link of its own; it is reached through "b" and so shares its fate when that
    // link stalls.
    ASSERT_TRUE(guard->topology().add_remote_server("b", 33, "c"));
    // The link was made with generation 4. A mark for generation 5 belongs to some other link of
    // that name and must neither change this one nor tell the operators.
    EXPECT_FALSE(guard->mark_link_stalled("b", 5, true, "b.example", 75s)) << "another generation";
    EXPECT_TRUE(guard->mark_link_stalled("b", 4, true, "b.example", 75s));
    // Marking a stalled link again returns false and sends nothing, so the operators' notice keeps
    // the 75 s of the first mark.
    EXPECT_FALSE(guard->mark_link_stalled("b", 4, true, "b.example", 76s)) << "told once";
    EXPECT_TRUE(guard->link_stalled("b"));
    EXPECT_FALSE(guard->server_reachable(20, later));
    EXPECT_FALSE(guard->server_reachable(33, later)) << "behind the stalled link";
    EXPECT_TRUE(guard->server_reachable(40, later));
  }
  EXPECT_EQ(servers(), (std::vector<LinkQueryServer>{{40, 6}}));
  EXPECT_TRUE(fixture.shared.lock()->mark_link_stalled("b", 4, false, "b.example", 0s));
  // Each entry pairs a server id with the generation of the link leading to it, which is why 33
  // carries the 4 of "b".
  EXPECT_EQ(servers(), (std::vector<LinkQueryServer>{{20, 4}, {33, 4}, {40, 6}}));
  EXPECT_EQ(operators.list[0].received,
            (std::vector<std::string>{
                "Server b.example is not answering (nothing heard for 75 s); searches end without waiting for it.",
                "Server b.example is answering again."}));
  const LinkNotice stalled = render_link_answer_notice("b.example", true, 75s, operators.desk());
  EXPECT_EQ(stalled.fields.kind, notice_kind_id(NoticeKind::LinkStalled));
  EXPECT_EQ(stalled.fields.target, "b.example");
  EXPECT_EQ(stalled.fields.fields, (std::vector<std::pair<std::uint8_t, std::string>>{{9, "75"}}));
}

// The categories this server relays its own notices under are the numbers linked servers
// know them by; each comes back to the operators of the mode it was chosen for.
TEST(LinkStatusNotices, ANoticeIsRelayedUnderTheCategoryOfItsMode) {
  struct Case {
    std::uint64_t mode;
    std::uint8_t category;
  };
  const Case cases[] = {
      {protocol::kUserModeWallop, 0}, {protocol::kUserModeKill, 6},
      {protocol::kUserModeLevel, 7},  {protocol::kUserModeCloak, 11},
      {protocol::kUserModeFlood, 12}, {protocol::kUserModeLeech, 22},
      {protocol::kUserModeMsg, 0}, // no category: WALLOP's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(relayed_notice_category(c.mode), c.category);
  }
  // The round trip needs one category per mode. MSG and WALLOP both map to 0, and category 0 can
  // lead back to just one mode, so the two cannot both be in kRelayedNoticeModes.
  for (const std::uint64_t mode : kRelayedNoticeModes) {
    EXPECT_EQ(relayed_notice_mode(relayed_notice_category(mode)), mode);
  }
}

} // namespace
} // namespace kestrum
