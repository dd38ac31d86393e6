// The link command relay over a real link registry (what the linked servers receive), and
// the session step that relays a delivered channel line.

#include "links/publish/link_command_relay.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/recording_link_relay.hpp"

namespace kestrum::testing {
namespace {

using LinkCommandRelayTest = testing::LinkRuntimeFixture;

TEST_F(LinkCommandRelayTest, CommandsAndChannelLinesReachTheLinksWithTheActorInFront) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto relay = std::make_shared<RuntimeLinkCommandRelay>(runtime);

  // The two calls differ in the last argument alone, which marks the actor as remote. Both answer
  // true, but the second queues no frame, so a single 611 is expected below.
  EXPECT_TRUE(run_coro(io, [&] { return relay->relay_user_command(611, "op", "bob", true, false); }));
  EXPECT_TRUE(run_coro(io, [&] { return relay->relay_user_command(611, "op", "bob", true, true); }))
      << "a remote actor's server floods the command itself";
  // The answer is the name of a failure, so std::nullopt means that the line went out.
  EXPECT_EQ(run_coro(io, [&] { return relay->relay_channel_text(402, "alice", "#chan hi"); }),
            std::nullopt);
  EXPECT_EQ(runtime_test_received(*outbox),
            (std::vector<std::string>{"611:op bob", "402:alice #chan hi"}));

  // The consoles come from what a linked server has published, so the link needs a publication
  // before attached_consoles can name "op" on peer.host.
  runtime->with_publications([](ServerPublicationTable& table) {
    return table.install_link_publication("peer", 1, runtime_test_publication("peer.host", 20, 0));
  });
  EXPECT_EQ(run_coro(io, [&] { return relay->attached_consoles(); }),
            (std::vector<LinkedConsole>{{"op", "peer.host", "op"}}));
}

TEST_F(LinkCommandRelayTest, FailuresAreNamedAndAGoneRuntimeRelaysNothing) {
  // The runtime with the limit of 32 is put in place before the link and the relay are made, so
  // that both belong to it. The text below is 46 characters long ("#chan " and 40 more) and does
  // not fit.
  runtime = make_runtime(runtime_test_identity(), 32);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto relay = std::make_shared<RuntimeLinkCommandRelay>(runtime);
  EXPECT_EQ(run_coro(io, [&] {
              return relay->relay_channel_text(829, "alice", "#chan " + std::string(40, 'x'));
            }),
            "PayloadTooLarge");
  EXPECT_TRUE(runtime_test_received(*outbox).empty());

  // The relay outlives the runtime. From here each call answers in its own way: an error name,
  // false or an empty list.
  runtime.reset();
  EXPECT_EQ(run_coro(io, [&] { return relay->relay_channel_text(402, "alice", "#chan hi"); }),
            "RuntimeUnavailable");
  EXPECT_FALSE(run_coro(io, [&] { return relay->relay_user_command(611, "op", "bob", true, false); }));
  EXPECT_TRUE(run_coro(io, [&] { return relay->attached_consoles(); }).empty());
}

TEST_F(LinkCommandRelayTest, TheSessionStepLogsOneLineWithoutTheTextAndIsSilentWithoutARelay) {
  SessionRuntime session;
  // A fresh session has no relay in its hook. That is a normal state, so the step must not log it.
  run_coro(io, [&] { return broadcast_channel_text_to_links(session, 829, "alice", "#chan hi"); });
  EXPECT_TRUE(lines.empty());

  auto failing = std::make_shared<testing::RecordingLinkRelay>();
  failing->failure = "PayloadTooLarge";
  session.link_command_relay->hook = failing;
  run_coro(io, [&] { return broadcast_channel_text_to_links(session, 829, "alice", "#chan hi"); });
  // The relay did get the full text, so its absence from the log line below is the doing of the
  // session step, which writes the error and the message type but neither the speaker nor the
  // text.
  EXPECT_EQ(failing->channel_texts, std::vector<std::string>{"829 alice #chan hi"});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "OPENNAP_CHANNEL_TEXT_LINK_DEGRADED error=PayloadTooLarge message_type=829\n"});
}

} // namespace
} // namespace kestrum::testing
