/*
 * Replaces the base fixture's runtime with one that has a command handler, brings up two links and
 * places one further server behind each. The publication table and the registry's topology are
 * filled by separate calls, so a server has to be entered in both. The outboxes are drained at the
 * end of the setup, so a test reads only what it caused itself.
 */
#pragma once

// A small linked network around this server (id 7): north (handle 11, generation 5)
// carries far (20); east (12, generation 1) carries beyond (30). Every publication is in
// the table and every route in the topology; the outboxes are what the neighbours read.
// The command handler's executor records what it is handed. The registry's clock is
// `clock_now`; the links came up at its first value.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/admission/link_activation.hpp"
#include "links/admission/link_admission_desk.hpp"
#include "links/inbound/inbound_message.hpp"
#include "links/link_command_port.hpp"
#include "links/link_event_sinks.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/set_once_cells.hpp"

namespace kestrum::testing {

inline LinkFrame network_test_frame(std::uint16_t type, const std::string& payload) {
  return make_link_frame(type, protocol::SharedBytes::copy_of(payload)).value();
}

// Records what it is handed; every command ends with `outcome`.
class NetworkRecordingExecutor final : public LinkCommandExecutor {
public:
  struct Seen {
    LinkCommandOrigin origin;
    std::string text; // "type:payload"
  };
  LinkCommandOutcome outcome = LinkCommandOutcome::Executed;
  std::vector<Seen> commands;
  std::vector<Seen> relayed;

  // The body runs when the awaitable is awaited, not at the call, and outcome is read then, so a
  // test can change it between two commands.
  boost::asio::awaitable<LinkCommandOutcome> execute(LinkCommandOrigin origin, LinkFrame frame) override {
    commands.push_back({origin, text_of(frame)});
    co_return outcome;
  }
  boost::asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin, LinkFrame frame) override {
    relayed.push_back({origin, text_of(frame)});
    co_return;
  }

private:
  // A frame of type 627 with the payload "op hi" becomes "627:op hi".
  static std::string text_of(const LinkFrame& frame) {
    return std::to_string(frame.message_type) + ":" + std::string(frame.payload.view());
  }
};

class LinkedNetworkFixture : public LinkRuntimeFixture {
protected:
  // The handler is made before make_runtime, which takes it while building, and the clock is set
  // before the first link opens.
  LinkedNetworkFixture() {
    LinkSinkHandles handles;
    handles.commands = testing::cell_of<LinkCommandExecutor>(executor);
    command_handler = std::make_shared<LinkCommandHandler>(handles);
    runtime = make_runtime(runtime_test_identity());
    runtime->registry().lock()->set_clock([this] { return clock_now; });
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
    // Opened only as far as Handshaking, since activate_link still has to work on the link before
    // commit ends its sync. The id 11 and generation 5 must match those passed to activate_link.
    north = link("north", 11, LinkSessionState::Handshaking, 5);
    EXPECT_TRUE(
        activate_link(*runtime, runtime_test_publication("north.example", 11, 7), "north", 5, 7));
    commit(runtime->registry().lock(), "north");
    east = link("east", 12, LinkSessionState::Handshaking, 1);
    EXPECT_TRUE(
        activate_link(*runtime, runtime_test_publication("east.example", 12, 7), "east", 1, 7));
    commit(runtime->registry().lock(), "east");
    // Parent 11 is north's handle and 12 is east's, so each further server sits under the
    // neighbour that carries it.
    behind("north", runtime_test_publication("far.example", 20, 11));
    behind("east", runtime_test_publication("beyond.example", 30, 12));
    (void)north->take();
    (void)east->take();
  }

  void behind(const std::string& link_name, const ServerPublication& publication) {
    runtime->with_publications([&](ServerPublicationTable& table) {
      EXPECT_TRUE(table.add_further_publication(link_name, publication));
    });
    EXPECT_TRUE(runtime->registry().lock()->topology().add_remote_server(
        link_name, publication.server_id, publication.host));
  }

  // A generation other than 5 gives the context of a north link that is not the current one.
  InboundLinkContext north_link(std::uint64_t generation = 5) {
    return InboundLinkContext{desk, "north", generation, 11, LinkDialect::Kestrum, 2048};
  }

  // Asks the publication table alone; a server left only in the topology does not count.
  bool known(std::int32_t handle) {
    return runtime->with_publications([&](ServerPublicationTable& table) {
      return table.find_server_id(handle) != nullptr;
    });
  }

  // The registry's clock reads this at each call, so assigning a later value moves its time
  // without waiting.
  std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
  std::shared_ptr<NetworkRecordingExecutor> executor = std::make_shared<NetworkRecordingExecutor>();
  std::shared_ptr<LinkAdmissionDesk> desk;
  std::shared_ptr<LinkOutbox> north;
  std::shared_ptr<LinkOutbox> east;
};

} // namespace kestrum::testing
