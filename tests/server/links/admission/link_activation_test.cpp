/*
 * Checks how a claimed link joins the server network and how it leaves again, from activation
 * through relayed publications and departures to the cleanup of dropped leases. The tests act on
 * "new" and read the effect on the other links of the same runtime: a synchronized link gets
 * frames in its outbox, a syncing one gets entries in its pending list. Session states and
 * publication rows are read beside these, so that a refusal can be shown to leave no trace. An
 * outbox keeps what earlier steps put there until it is read, so a test drains the outboxes after
 * its setup activation and before the step it measures.
 */
#include "links/admission/link_activation.hpp"
#include "links/admission/link_cleanup_worker.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

// Gives the text a link should receive for a publication. `extension` follows the dialect of the
// receiving link: true for Kestrum, false for RozuzUdo24. The payload comes from the encoder
// itself, so the tests check which form goes to which link, not the form's bytes. The publication
// must be encodable, since value() is taken unchecked.
std::string activation_8011(const ServerPublication& publication, bool extension) {
  const auto frame = encode_server_publication(publication, true, extension);
  return "8011:" + std::string(frame.value().payload.view());
}

// Generations matter as much as names here. The other links run at generation 1 and "new" at 4,
// which leaves 3 free to stand for an older link of the same name and 5 for one that does not
// match.
class LinkActivationTest : public LinkRuntimeFixture {
protected:
  // Other links: "syncing" (Kestrum), "wide" synchronized Kestrum, "narrow" synchronized
  // RozuzUdo24; "new" is the claimed link under test (id 20, generation 4).
  void SetUp() override {
    syncing = link("syncing", 11, LinkSessionState::Syncing);
    wide = link("wide", 12, LinkSessionState::Synchronized);
    narrow = link("narrow", 13, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
    // Activation moves a Handshaking link to Syncing. It is refused once the link is Syncing, so
    // this starting state is what lets each test activate it once.
    fresh = link("new", 20, LinkSessionState::Handshaking, 4);
  }

  // Both hooks only record their calls in the fixture's vectors through `this`, so a desk must not
  // be used after the fixture is gone.
  std::shared_ptr<LinkAdmissionDesk> make_desk() {
    LinkRetirementHooks hooks;
    // Neither hook suspends, so the recorded order is the order in which the calls were run.
    hooks.drop_link_users = [this](std::uint64_t generation) -> boost::asio::awaitable<void> {
      dropped_links.push_back(generation);
      co_return;
    };
    // Receives the id of the departed server with the generation of the link it was reached
    // through, for example {40, 4}.
    hooks.drop_offline_server = [this](std::int32_t id,
                                       std::uint64_t generation) -> boost::asio::awaitable<void> {
      offline.emplace_back(id, generation);
      co_return;
    };
    return std::make_shared<LinkAdmissionDesk>(runtime, std::move(hooks));
  }

  // Runs a coroutine to its end on the fixture's io context and hands back its result. Work that
  // never finishes, or that throws, leaves `result` empty, because a detached spawn drops the
  // exception; value() then throws and the test fails there.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> result;
    boost::asio::co_spawn(
        io,
        [&result, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          result = co_await std::move(w);
        },
        boost::asio::detached);
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this. It lets a test call the helper several times.
    io.restart();
    io.run();
    return result.value();
  }

  // Returns a copy made under the registry lock, so the caller can inspect it after the lock is
  // released. Reading does not empty the list, unlike reading an outbox. The session must exist,
  // as the pointer is not checked.
  std::vector<PendingTopologyEntry> pending_of(std::string_view name) {
    auto guard = runtime->registry().lock();
    return guard->session(name)->pending;
  }

  std::vector<PublicationRow> rows() {
    return runtime->with_publications([](ServerPublicationTable& t) { return t.server_publication_rows(); });
  }

  // Leaves `fresh` out, so a later check that its outbox is empty covers the setup activation too.
  // Pending entries of "syncing" also stay, which is why later counts include the activation's
  // entry.
  void drain_all() {
    (void)syncing->take();
    (void)wide->take();
    (void)narrow->take();
  }

  // The id 20 is the one the link "new" was claimed with, and 7 is the parent, also passed to
  // activate_link as the origin. The link's name and the host differ on purpose: frames about a
  // departure carry "new.example", while registry lookups use "new".
  const ServerPublication peer = runtime_test_publication("new.example", 20, 7);
  std::shared_ptr<LinkOutbox> syncing, wide, narrow, fresh;
  // Filled by the desk's hooks. As lists they also show a hook that ran twice.
  std::vector<std::uint64_t> dropped_links;
  std::vector<std::pair<std::int32_t, std::uint64_t>> offline;
};

// The receiver's state and dialect decide what it gets. The two synchronized links get a frame at
// once, with or without the extension, and the syncing link gets only a pending entry with subject
// 20 and origin 7.
TEST_F(LinkActivationTest, ActivationPublishesThePeerInEachLinksForm) {
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  EXPECT_EQ(state_of("new"), LinkSessionState::Syncing);
  EXPECT_EQ(runtime_test_received(*wide), (std::vector<std::string>{activation_8011(peer, true)}));
  EXPECT_EQ(runtime_test_received(*narrow), (std::vector<std::string>{activation_8011(peer, false)}));
  EXPECT_TRUE(runtime_test_received(*fresh).empty()); // the peer learns its network by the sync
  EXPECT_TRUE(runtime_test_received(*syncing).empty());
  const std::vector<PendingTopologyEntry> pending = pending_of("syncing");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].entry_id, 20);
  EXPECT_EQ(pending[0].origin_id, 7);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].host, "new.example");
}

// Closes the three other links first, so that the activation has no one to publish to. Success
// must not depend on a recipient.
TEST_F(LinkActivationTest, ActivationAloneStillActivates) {
  auto guard = runtime->registry().lock();
  // Read before the guard is moved into the call below: arguments are evaluated in no fixed order,
  // so asking the guard for its token in the same call could use it after the move.
  const std::uint64_t token = guard.token();
  const std::vector<PreparedDisconnect> others{{"syncing", 1}, {"wide", 1}, {"narrow", 1}};
  ASSERT_TRUE(apply_server_removals(std::move(guard), token, others));
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  EXPECT_EQ(state_of("new"), LinkSessionState::Syncing);
}

// All cases share one runtime, so a trace left by one refusal would also show in the next.
TEST_F(LinkActivationTest, RefusedActivationChangesNothing) {
  struct Case {
    const char* name;
    ServerPublication record;
    std::uint64_t generation;
  };
  // A server "wide" already attached holds id 30; one behind it holds id 31.
  runtime->with_publications([](ServerPublicationTable& table) {
    // A failed ASSERT leaves only this lambda, not the test, and the cases would then run without
    // these rows.
    ASSERT_TRUE(table.install_link_publication("wide", 1, runtime_test_publication("wide.example", 30, 7)));
    ASSERT_TRUE(table.add_further_publication("wide", runtime_test_publication("far.example", 31, 30)));
  });
  // Each case departs from the accepted call in one point: the id, the generation or the text. The
  // quotation mark inside the host is what makes the last one impossible to write.
  const std::vector<Case> cases = {
      {"id of another attached server", runtime_test_publication("new.example", 30, 7), 4},
      {"id of a server behind another link", runtime_test_publication("new.example", 31, 7), 4},
      {"another generation", peer, 5},
      {"a text that cannot be written", runtime_test_publication("new\" example", 20, 7), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = rows();
    EXPECT_FALSE(activate_link(*runtime, c.record, "new", c.generation, 7));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(state_of("new"), LinkSessionState::Handshaking);
    EXPECT_TRUE(runtime_test_received(*wide).empty());
    EXPECT_TRUE(pending_of("syncing").empty());
  }
  // The plain call still succeeds after the four refusals, so they used up neither the link nor
  // its id.
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  drain_all();
  // A second activation of the same link publishes nothing.
  EXPECT_FALSE(activate_link(*runtime, peer, "new", 4, 7));
  EXPECT_TRUE(runtime_test_received(*wide).empty());
}

// Sends two publications with the same id 20, the second with a changed text. The syncing link
// ends with one entry holding the second payload, while "wide" receives two frames.
TEST_F(LinkActivationTest, SyncingLinkKeepsOnlyTheLatestItemPerSubject) {
  ServerPublication second = peer;
  second.first_text = "changed";
  for (const ServerPublication& record : {peer, second}) {
    runtime->with_publications([&](ServerPublicationTable& table) {
      // The registry lock is taken inside with_publications and held from the planning to the
      // delivery, so the links the plan was made for are still the ones it is delivered to.
      auto guard = runtime->registry().lock();
      const std::array<std::string, 1> route{"new"};
      // The server id is the subject of the update. Both rounds pass 20, which is why the second
      // entry replaces the first.
      const LinkUserUpdate update{encode_server_publication(record, true, true).value(),
                                  record.server_id, 7, record};
      auto plan = relay_user_updates(table, *guard, route, std::span(&update, 1));
      ASSERT_TRUE(plan.has_value());
      ASSERT_TRUE(deliver_user_relay(*guard, std::move(*plan)));
    });
  }
  const std::vector<PendingTopologyEntry> pending = pending_of("syncing");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ("8011:" + std::string(pending[0].inner.payload.view()), activation_8011(second, true));
  EXPECT_EQ(runtime_test_received(*wide).size(), 2u); // synchronized links get every update
}

TEST_F(LinkActivationTest, ARelayedPublicationIsRecordedBehindItsLinkAndPassedOn) {
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  drain_all();
  (void)pending_of("syncing");
  // Its parent 20 is the server at the other end of "new", so it counts as reached through that
  // link.
  const ServerPublication far = runtime_test_publication("far.example", 21, 20);
  struct Case {
    const char* name;
    ServerPublication record;
    std::uint64_t generation;
  };
  // Each of these breaks one condition of the accepted call below: generation 3 where the link has
  // 4, parent 99 which no row holds, or a host that cannot be encoded.
  const std::vector<Case> refused = {
      {"an older generation of the link", far, 3},
      {"an unknown parent", runtime_test_publication("far.example", 21, 99), 4},
      {"a text that cannot be written", runtime_test_publication("far\" example", 21, 20), 4},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto before = rows();
    EXPECT_FALSE(relay_server_publication(*runtime, "new", c.generation, c.record, 20));
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(runtime_test_received(*wide).empty());
    EXPECT_EQ(pending_of("syncing").size(), 1u); // the activation's item alone
  }
  ASSERT_TRUE(relay_server_publication(*runtime, "new", 4, far, 20));
  // A synchronized link takes it enveloped from its origin, as its receive side requires.
  const std::vector<LinkOutboxItem> sent = wide->take();
  ASSERT_EQ(sent.size(), 1u);
  const auto routed = protocol::decode_routed_frame(sent[0].frame, 65535);
  ASSERT_TRUE(routed.is_parsed());
  EXPECT_EQ(routed.value().route, 20);
  EXPECT_EQ("8011:" + std::string(routed.value().inner.payload.view()), activation_8011(far, true));
  EXPECT_EQ(runtime_test_received(*narrow), (std::vector<std::string>{activation_8011(far, false)}));
  EXPECT_TRUE(runtime_test_received(*fresh).empty()) << "never back to the link it came from";
  // Subjects 20 and 21 differ, so the new entry stands beside the activation's and does not
  // replace it.
  EXPECT_EQ(pending_of("syncing").size(), 2u);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].host, "far.example");
  // The same id again is a known server: refused.
  EXPECT_FALSE(relay_server_publication(*runtime, "new", 4, far, 20));
}

// A server behind the retired link leaves with it: both rows go, yet the other links receive a
// single 8004, the one for the link's own server.
TEST_F(LinkActivationTest, RetirementRelaysTheDepartureAndClosesTheLink) {
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  runtime->with_publications([](ServerPublicationTable& table) {
    ASSERT_TRUE(table.add_further_publication("new", runtime_test_publication("far.example", 40, 20)));
  });
  drain_all();
  const auto desk = make_desk();

  // The generation is compared before anything is changed, so a late call meant for a former link
  // of the name cannot close its successor.
  EXPECT_FALSE(run(retire_link(desk, LinkEvent{0}, "new", 3))); // an older link of the name
  EXPECT_EQ(state_of("new"), LinkSessionState::Syncing);
  EXPECT_TRUE(runtime_test_received(*wide).empty());

  EXPECT_TRUE(run(retire_link(desk, LinkEvent{0}, "new", 4)));
  EXPECT_EQ(state_of("new"), LinkSessionState::Closed);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(runtime_test_received(*wide), (std::vector<std::string>{"8004:new.example"}));
  EXPECT_EQ(runtime_test_received(*narrow), (std::vector<std::string>{"8004:new.example"}));
  // Still one entry: the activation had already left one for id 20, and the departure concerns the
  // same subject.
  ASSERT_EQ(pending_of("syncing").size(), 1u);
  EXPECT_EQ(pending_of("syncing")[0].entry_id, 20);
  EXPECT_EQ(dropped_links, (std::vector<std::uint64_t>{4}));
  {
    // A departure is remembered, not erased: both servers still have a status, one under the
    // link's name and one under its host, while the announced id is gone. The block frees the lock
    // before the next retirement needs it.
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->server_status("new").has_value());
    EXPECT_TRUE(guard->server_status("far.example").has_value());
    EXPECT_FALSE(guard->topology().announced_ids().contains("new"));
  }
  EXPECT_FALSE(run(retire_link(desk, LinkEvent{0}, "new", 4))); // nothing left to retire
}

// An 8004 carries the host as its payload, so an empty host leaves nothing to send. The refusal
// comes before any change: the link stays Syncing, its row remains and no users are dropped.
TEST_F(LinkActivationTest, RetirementWithoutANameToAnnounceIsRefused) {
  ASSERT_TRUE(activate_link(*runtime, runtime_test_publication("", 20, 7), "new", 4, 7));
  drain_all();
  EXPECT_FALSE(run(retire_link(make_desk(), LinkEvent{0}, "new", 4)));
  EXPECT_EQ(state_of("new"), LinkSessionState::Syncing);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(dropped_links.empty());
}

// Builds the chain 20, 40, 41, each server behind the one before, and lets departures arrive over
// "new". Losing 40 must take 41 along and keep the link, whereas losing 20 ends the link itself.
TEST_F(LinkActivationTest, RelayedDepartures) {
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  runtime->with_publications([](ServerPublicationTable& table) {
    ASSERT_TRUE(table.add_further_publication("new", runtime_test_publication("far.example", 40, 20)));
    ASSERT_TRUE(table.add_further_publication("new", runtime_test_publication("farther.example", 41, 40)));
  });
  {
    auto guard = runtime->registry().lock();
    // Publications and routes are kept apart, so servers 40 and 41 have to be entered in both
    // before their removal from both can be checked.
    ASSERT_TRUE(guard->topology().add_remote_server("new", 40, "far.example"));
    ASSERT_TRUE(guard->topology().add_remote_server("new", 41, "farther.example"));
  }
  drain_all();
  const auto desk = make_desk();
  const auto frame = [](std::uint16_t type, std::string_view payload) {
    return LinkFrame{type, protocol::SharedBytes::copy_of(payload)};
  };

  // The last two arguments are the link's generation and the id of the departed server. No server
  // has the id 99, so neither an 8004 nor an 8027 about it is passed on.
  EXPECT_EQ(run(apply_relayed_departure(desk, "nowhere", 9, "new", frame(8004, "nowhere"), 4, 99)),
            RelayedDeparture::Refused);
  EXPECT_EQ(run(apply_relayed_departure(desk, "", 9, "new", frame(8027, "99 bye"), 4, 99)),
            RelayedDeparture::Refused);
  EXPECT_EQ(run(apply_relayed_departure(desk, std::nullopt, 9, "new", frame(8004, "far"), 4, 40)),
            RelayedDeparture::Refused); // an 8004 names the server that left
  EXPECT_EQ(run(apply_relayed_departure(desk, "far.example", 9, "new", frame(8004, "far.example"), 3, 40)),
            RelayedDeparture::Refused); // an older link of the name
  // The setup's three rows, for 20, 40 and 41, are all still there after the four refusals.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_TRUE(runtime_test_received(*wide).empty());
  EXPECT_TRUE(offline.empty());

  EXPECT_EQ(run(apply_relayed_departure(desk, "far.example", 9, "new", frame(8004, "far.example"), 4, 40)),
            RelayedDeparture::Applied);
  EXPECT_EQ(runtime_test_received(*wide), (std::vector<std::string>{"8004:far.example"}));
  EXPECT_EQ(rows().size(), 1u); // the server behind the departed one went with it
  // The hook runs once per lost server, the named one first, although the other links got only one
  // frame.
  EXPECT_EQ(offline, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{40, 4}, {41, 4}}));
  // The activation's entry for 20 and one for the departure of 40, which keeps the origin 9 it
  // arrived with. Server 41 gets no entry of its own.
  ASSERT_EQ(pending_of("syncing").size(), 2u);
  EXPECT_EQ(pending_of("syncing")[1].origin_id, 9);
  {
    // Both departed servers leave the routes; the link's own server stays routed.
    auto guard = runtime->registry().lock();
    EXPECT_EQ(guard->topology().route_of(40), nullptr);
    EXPECT_EQ(guard->topology().route_of(41), nullptr);
    EXPECT_FALSE(guard->topology().is_behind_some_link("far.example"));
    ASSERT_NE(guard->topology().route_of(20), nullptr);
    EXPECT_EQ(*guard->topology().route_of(20), "new");
  }

  // The peer's own id: the whole link goes.
  EXPECT_EQ(run(apply_relayed_departure(desk, "", std::nullopt, "new", frame(8027, "20 "), 4, 20)),
            RelayedDeparture::PeerHandle);
  // Id 20 is the link's own server, so the result is that of a retirement: session closed, row
  // gone, users of generation 4 dropped. The frame that arrived is passed on as it was, an 8027
  // and not an 8004.
  EXPECT_EQ(state_of("new"), LinkSessionState::Closed);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(runtime_test_received(*wide), (std::vector<std::string>{"8027:20 "}));
  EXPECT_EQ(dropped_links, (std::vector<std::uint64_t>{4}));
}

// Covers a link that got no further than its reservation, a request that came too late, and a
// claimed link. Only the last has a session to close, and only that call returns true.
TEST_F(LinkActivationTest, CleanupOfUnactivatedLinks) {
  const auto desk = make_desk();
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("dialled");
    ASSERT_TRUE(guard->reserve_outbound("dialled", 8));
  }
  // Dropped before admission: the reservation goes, so the name can be dialled again.
  EXPECT_FALSE(run(clean_up_unactivated_link(desk, LinkCleanupRequest{"dialled", 8, false})));
  {
    auto guard = runtime->registry().lock();
    EXPECT_EQ(guard->reservation("dialled"), nullptr);
    EXPECT_TRUE(guard->may_link("dialled"));
  }
  // A request of an older generation leaves the newer link alone.
  EXPECT_FALSE(run(clean_up_unactivated_link(desk, LinkCleanupRequest{"new", 3, false})));
  EXPECT_EQ(state_of("new"), LinkSessionState::Handshaking);
  // Claimed but never activated: closed without a word to the other links.
  EXPECT_TRUE(run(clean_up_unactivated_link(desk, LinkCleanupRequest{"new", 4, false})));
  EXPECT_EQ(state_of("new"), LinkSessionState::Closed);
  EXPECT_TRUE(runtime_test_received(*wide).empty());
}

// A lease that goes out of scope asks the desk's worker for cleanup, and what follows depends on
// how the lease was marked.
TEST_F(LinkActivationTest, DroppedLeasesAreCleanedUpInOrderByOneWorker) {
  ASSERT_TRUE(activate_link(*runtime, peer, "new", 4, 7));
  drain_all();
  auto desk = make_desk();
  ensure_link_cleanup_worker(desk, io.get_executor());
  // The second call must not start another worker. The single entry expected in `dropped_links`
  // and the single 8004 would show a request handled twice.
  ensure_link_cleanup_worker(desk, io.get_executor());
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("dialled");
    ASSERT_TRUE(guard->reserve_outbound("dialled", 8));
  }
  {
    // Locals are destroyed in reverse order, so the lease of "dialled" is dropped first, then that
    // of "new", and "wide" last.
    LinkLease retired = desk->lease("wide", 1);
    retired.mark_retired(); // its own task retired it: no request
    LinkLease activated = desk->lease("new", 4);
    activated.mark_activated();
    LinkLease reserved = desk->lease("dialled", 8);
  }
  // poll() returns as soon as nothing is ready, while run() could block for as long as the worker
  // waits for requests. The bound turns a worker that never acts into a failed check instead of a
  // hang.
  for (int i = 0; i < 1000 && !dropped_links.size(); ++i) {
    io.restart();
    io.poll();
  }
  for (int i = 0; i < 1000; ++i) {
    io.restart();
    io.poll();
    // The guard lives for one round only, so the worker can take the lock again during the next
    // poll().
    auto guard = runtime->registry().lock();
    if (guard->reservation("dialled") == nullptr) {
      break;
    }
  }
  EXPECT_EQ(dropped_links, (std::vector<std::uint64_t>{4})); // retired as a normal end
  EXPECT_EQ(state_of("new"), LinkSessionState::Closed);
  EXPECT_EQ(runtime_test_received(*wide), (std::vector<std::string>{"8004:new.example"}));
  // mark_retired kept the lease of "wide" from asking for anything, so its link still stands
  // although the lease is gone.
  EXPECT_EQ(state_of("wide"), LinkSessionState::Synchronized);
  {
    auto guard = runtime->registry().lock();
    EXPECT_EQ(guard->reservation("dialled"), nullptr);
  }
  // The desk gone, the worker ends and a late lease only logs.
  {
    LinkLease late = desk->lease("late", 1);
    // The lease is still alive here and must not keep the desk alive. run() returns only when no
    // work is left, so coming back from it shows that the worker has ended.
    desk.reset();
    io.restart();
    io.run();
  }
  // Searched after the block, because the lease writes its line when it is destroyed at the
  // block's end.
  EXPECT_NE(std::ranges::find_if(lines, [](const std::string& line) {
              return line.find("cleanup-coordinator-closed") != std::string::npos;
            }),
            lines.end());
}

} // namespace
} // namespace kestrum::testing
