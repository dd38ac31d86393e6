/*
 * Checks how a reservation, made for a peer that was dialled or accepted, becomes a registered
 * session with its routes, and which requests are refused. A test reserves a name, calls
 * register_link and reads the registry back; generation, direction and peer id of the request have
 * to fit the reservation. The loop check, the identity check and the forgetting of an announced id
 * are also tested alone on a bare topology. Everything runs on plain values without a runtime, so
 * a copy taken before a call can be compared with the state after it.
 */
#include "links/admission/link_admission.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// A peer that announces this id can already reach us, which is a loop, so the peers in these tests
// use other ids.
constexpr std::int32_t kAdmissionOwnId = 1;

// "a" and "b" may log in with whatever id is free, while "pinned" is accepted with 70 only. Names
// outside these three are no neighbours and cannot be admitted.
LinkRegistry admission_registry() {
  LinkRegistry registry(LinkRegistryConfig{kAdmissionOwnId, 2048, {}});
  registry.topology().add_neighbour("a");
  registry.topology().add_neighbour("b");
  registry.topology().add_neighbour("pinned", 70);
  return registry;
}

// `id` is the one the peer logs in with, and `ids` lists what it announces, its own id first. {30,
// 40} with id 30 means that 40 is reached through it.
InboundLinkLogin admission_login(std::string name, std::uint64_t generation, std::int32_t id,
                                 std::vector<std::int32_t> ids,
                                 std::vector<std::string> consoles) {
  return InboundLinkLogin{std::move(name), generation, id, std::move(ids), std::move(consoles)};
}

// For a dialled peer the console name comes from the request, and it is stored in lower case: "Op"
// becomes the route "op". The reservation is used up by the admission and its generation 5 passes
// to the session.
TEST(LinkAdmissionTest, DialledPeerRoutesItsConsoleAndTakesOverTheReservation) {
  LinkRegistry registry = admission_registry();
  ASSERT_TRUE(registry.reserve_outbound("a", 5));
  // Something a previous link of "a" announced behind it is forgotten at admission.
  registry.topology().add_remote_server("a", 300, "far");

  const auto admitted = register_link(
      registry, LinkAdmissionRequest{"a", "Op", 5, 20, false, LinkDialect::Kestrum});
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(registry.reservation("a"), nullptr);
  const LinkSession* session = registry.session("a");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->generation, 5u);
  EXPECT_EQ(session->state, LinkSessionState::Registered);
  EXPECT_EQ(session->dialect, LinkDialect::Kestrum);
  // The caller gets the session's own outbox, so what it reads there is what others queue for the
  // link.
  EXPECT_EQ(session->outbox, admitted->outbox);

  const LinkTopology& topology = registry.topology();
  EXPECT_EQ(topology.login_name_routes(), (std::map<std::string, std::string>{{"op", "a"}}));
  EXPECT_EQ(topology.announced_ids().at("a"), 20);
  EXPECT_EQ(*topology.route_of(20), "a");
  EXPECT_EQ(topology.route_of(300), nullptr);
  EXPECT_FALSE(topology.is_behind_some_link("far"));

  // The claim reaches the task through the state handle.
  EXPECT_TRUE(registry.begin_handshake("a", 5));
  EXPECT_EQ(admitted->state->get(), LinkSessionState::Handshaking);
}

// For an accepted peer the consoles come from the reservation, and the request's "ignored" gets no
// route. "Op" and "OP" fold into the one key "op".
TEST(LinkAdmissionTest, AcceptedPeerRoutesEveryAnnouncedConsoleOnceIgnoringCase) {
  LinkRegistry registry = admission_registry();
  ASSERT_TRUE(registry.reserve_inbound(admission_login("b", 2, 30, {30, 31}, {"Op", "OP", "far"})));
  ASSERT_TRUE(register_link(registry, LinkAdmissionRequest{"b", "ignored", 2, 30, true}));
  EXPECT_EQ(registry.topology().login_name_routes(),
            (std::map<std::string, std::string>{{"far", "b"}, {"op", "b"}}));
}

// A closed session does not block its name, unlike a live one. Id 30 is still recorded for "b"
// when it logs in again, and that is accepted because the id is its own.
TEST(LinkAdmissionTest, ClosedSessionIsReplacedAndARelinkMayReportItsOwnIdAgain) {
  LinkRegistry registry = admission_registry();
  ASSERT_TRUE(registry.reserve_inbound(admission_login("b", 1, 30, {30}, {"op"})));
  const auto first = register_link(registry, LinkAdmissionRequest{"b", "op", 1, 30, true});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(registry.abort_link("b", 1)); // closed, kept in the map
  ASSERT_EQ(registry.session("b")->state, LinkSessionState::Closed);
  // A name routed to "b" that the closed link left must not count as a loop for its own id.
  registry.topology().set_announced_id("b", 30);

  ASSERT_TRUE(registry.reserve_inbound(admission_login("b", 2, 30, {30}, {"op"})));
  const auto second = register_link(registry, LinkAdmissionRequest{"b", "op", 2, 30, true});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(registry.session("b")->generation, 2u);
  EXPECT_EQ(registry.session("b")->state, LinkSessionState::Registered);
  // The new link starts with its own outbox, so frames left in the old one cannot reach it.
  EXPECT_NE(second->outbox, first->outbox);
}

// Every refusal leaves the registry as it was: the reservation in place, no session, the
// topology unchanged.
TEST(LinkAdmissionTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(LinkRegistry&)> setup;
    LinkAdmissionRequest request;
  };
  const auto outbound_a = [](LinkRegistry& r) { ASSERT_TRUE(r.reserve_outbound("a", 5)); };
  // The returned closure runs later, after these parameters are gone, so it captures both lists by
  // value.
  const auto inbound_b = [](std::vector<std::int32_t> ids, std::vector<std::string> consoles) {
    return [ids, consoles](LinkRegistry& r) {
      ASSERT_TRUE(r.reserve_inbound(admission_login("b", 5, 30, ids, consoles)));
    };
  };
  // The request fields are server name, console, generation, peer id and whether the peer was
  // accepted. Each case breaks one condition only; "older generation", for instance, asks with 4
  // for a reservation made with 5.
  const std::vector<Case> cases = {
      {"no reservation", [](LinkRegistry&) {}, {"a", "op", 5, 20, false}},
      {"older generation", outbound_a, {"a", "op", 4, 20, false}},
      {"other direction", outbound_a, {"a", "op", 5, 20, true}},
      {"not a neighbour any more",
       [](LinkRegistry& r) {
         ASSERT_TRUE(r.reserve_outbound("a", 5));
         // Emptied after the reservation was made, so the reservation is valid and only the
         // neighbour is missing at admission.
         r.topology() = LinkTopology{};
       },
       {"a", "op", 5, 20, false}},
      {"already behind another link",
       [](LinkRegistry& r) {
         ASSERT_TRUE(r.reserve_outbound("a", 5));
         ASSERT_TRUE(r.topology().set_announced_id("b", 30));
         // "b" reports a server named "a" behind it, so a direct link to "a" would open a second
         // way to the same server.
         ASSERT_TRUE(r.topology().add_remote_server("b", 40, "a"));
       },
       {"a", "op", 5, 20, false}},
      {"pinned to another id",
       [](LinkRegistry& r) { ASSERT_TRUE(r.reserve_outbound("pinned", 5)); },
       {"pinned", "op", 5, 71, false}},
      {"id routed to another server",
       [](LinkRegistry& r) {
         ASSERT_TRUE(r.reserve_outbound("a", 5));
         ASSERT_TRUE(r.topology().set_announced_id("b", 20));
       },
       {"a", "op", 5, 20, false}},
      {"console routed through another server",
       [](LinkRegistry& r) {
         ASSERT_TRUE(r.reserve_outbound("a", 5));
         // Recorded as "OP" and requested as "Op": the two collide because console names are
         // compared without regard to case.
         ASSERT_TRUE(r.topology().record_login_names("b", std::vector<std::string>{"OP"}));
       },
       {"a", "Op", 5, 20, false}},
      {"login id changed since the reservation", inbound_b({30}, {"x"}), {"b", "x", 5, 31, true}},
      {"reports an id already routed here",
       [](LinkRegistry& r) {
         ASSERT_TRUE(r.topology().add_remote_server("b", 40, "far"));
         // The login id 30 is fine; the 40 in the list is what is refused, since it is already
         // routed through "b".
         ASSERT_TRUE(r.reserve_inbound(admission_login("b", 5, 30, {30, 40}, {"x"})));
       },
       {"b", "x", 5, 30, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRegistry registry = admission_registry();
    c.setup(registry);
    const LinkTopology before = registry.topology();
    const LinkReservation* reserved = registry.reservation(c.request.server_name);
    // The generation is copied out before the call, because the pointer would dangle if
    // register_link removed the reservation.
    const std::optional<std::uint64_t> reserved_generation =
        reserved == nullptr ? std::nullopt : std::optional(reserved->generation);

    EXPECT_FALSE(register_link(registry, c.request).has_value());
    EXPECT_EQ(registry.topology(), before);
    EXPECT_EQ(registry.session(c.request.server_name), nullptr);
    const LinkReservation* after = registry.reservation(c.request.server_name);
    EXPECT_EQ(after == nullptr ? std::nullopt : std::optional(after->generation),
              reserved_generation);
  }
}

// The reservation matches the request, so the open session of generation 9 is the only obstacle.
// Both are left in place.
TEST(LinkAdmissionTest, LiveSessionOfTheNameIsNotReplaced) {
  LinkRegistry registry = admission_registry();
  ASSERT_TRUE(registry.reserve_outbound("a", 5));
  ASSERT_TRUE(registry.open_session("a", LinkSessionStart{9, {}, nullptr, LinkDialect::Kestrum, {}}));
  EXPECT_FALSE(register_link(registry, LinkAdmissionRequest{"a", "op", 5, 20, false}));
  EXPECT_EQ(registry.session("a")->generation, 9u);
  EXPECT_NE(registry.reservation("a"), nullptr);
}

TEST(LinkAdmissionTest, LoopCheckReadsTheAnnouncementInOrder) {
  LinkTopology topology;
  topology.add_neighbour("b");
  ASSERT_TRUE(topology.set_announced_id("b", 30));
  ASSERT_TRUE(topology.add_remote_server("b", 40, "far"));
  // Builds an accepted reservation with login id 30, so passing 31 as the reported id stands for a
  // peer that changed its id.
  const auto reservation = [](std::vector<std::int32_t> ids) {
    return LinkReservation{LinkAnnouncement{std::move(ids), {}}, 30, 1, true};
  };
  // A dialled peer has announced nothing that could be checked, so its id 99 passes although the
  // reservation does not hold it.
  EXPECT_FALSE(check_link_loop(LinkReservation{}, 99, 1, topology, "b")); // dialled
  // 30 is the id already recorded for "b" itself and 50 is routed nowhere, so neither points to a
  // loop.
  EXPECT_FALSE(check_link_loop(reservation({30, 50}), 30, 1, topology, "b"));
  EXPECT_TRUE(check_link_loop(reservation({30, 1}), 30, 1, topology, "b"));  // our own id
  EXPECT_TRUE(check_link_loop(reservation({30}), 31, 1, topology, "b"));     // id changed
  EXPECT_TRUE(check_link_loop(reservation({30, 40}), 30, 1, topology, "b")); // routed here
  // The list that was a loop for "b" is none for "c": 40 is routed through "b", and the check
  // looks at the routes of the named link.
  EXPECT_FALSE(check_link_loop(reservation({30, 40}), 30, 1, topology, "c"));
}

TEST(LinkAdmissionTest, IdentityAndAnnouncedIdSteps) {
  LinkTopology topology;
  topology.add_neighbour("a");
  topology.add_neighbour("pinned", 70);
  EXPECT_FALSE(admit_identity(topology, "stranger", 5));
  EXPECT_TRUE(admit_identity(topology, "pinned", 70));
  EXPECT_FALSE(topology.announced_ids().contains("pinned")); // a pin is not replaced
  EXPECT_FALSE(admit_identity(topology, "pinned", 71));
  EXPECT_TRUE(admit_identity(topology, "a", 20));
  EXPECT_TRUE(admit_identity(topology, "a", 21)); // the new id replaces the old one
  EXPECT_EQ(topology.route_of(20), nullptr);
  EXPECT_EQ(*topology.route_of(21), "a");

  ASSERT_TRUE(topology.add_remote_server("a", 40, "far"));
  const LinkTopology before = topology;
  // Only an id announced behind the named link can be forgotten. 21 is the id of "a" itself, 40
  // lies behind "a" and not behind "pinned", and 41 is unknown; all three leave the topology equal
  // to the copy.
  EXPECT_FALSE(forget_announced_id(topology, "a", 21)); // its own id stays
  EXPECT_FALSE(forget_announced_id(topology, "pinned", 40));
  EXPECT_FALSE(forget_announced_id(topology, "a", 41));
  EXPECT_EQ(topology, before);
  // The name goes together with the id; if "far" stayed behind, a later direct link to it would be
  // refused as already reachable.
  EXPECT_TRUE(forget_announced_id(topology, "a", 40));
  EXPECT_EQ(topology.route_of(40), nullptr);
  EXPECT_FALSE(topology.is_behind_some_link("far"));
}

} // namespace
} // namespace kestrum
