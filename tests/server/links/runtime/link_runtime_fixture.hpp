#pragma once

// The link runtime under test: a runtime with identity (server id 7) over a linked-server
// database, with sessions linked into its registry whose outboxes the tests read as the
// peers would.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/links/link_envelope.hpp"
#include "server/links/store/linked_server_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {

inline LocalLinkIdentity runtime_test_identity() {
  return LocalLinkIdentity::create(kLinkSoftwareText, kLinkNetworkBuild, 7, "hub.example", "")
      .value();
}

// A publication of server `host` with `id` under `parent`, as a Kestrum peer sends it.
inline ServerPublication runtime_test_publication(std::string host, std::int32_t id,
                                                  std::int32_t parent) {
  ServerPublication publication;
  publication.host = std::move(host);
  publication.first_text = "first";
  publication.second_text = "shown";
  publication.attached_nick = "op";
  publication.server_id = id;
  publication.parent_id = parent;
  publication.port = 8888;
  publication.available = 1;
  publication.extension_flag = 1;
  return publication;
}

// What a peer reads from its outbox: "inner type:inner payload" of each 8003, or
// "type:payload" of anything else; "flag N" is appended when the flag is not 0.
inline std::vector<std::string> runtime_test_received(LinkOutbox& outbox) {
  std::vector<std::string> texts;
  for (const LinkOutboxItem& item : outbox.take()) {
    std::string text;
    auto routed = protocol::decode_routed_frame(item.frame, 65535);
    if (routed.is_parsed()) {
      text = std::to_string(routed.value().inner.message_type) + ":" +
             std::string(routed.value().inner.payload.view());
    } else {
      text = std::to_string(item.frame.message_type) + ":" + std::string(item.frame.payload.view());
    }
    if (item.flag != 0) {
      text += " flag " + std::to_string(item.flag);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

class LinkRuntimeFixture : public ::testing::Test, public LinkedServerDatabase {
protected:
  std::shared_ptr<ServerLinkRuntime> make_runtime(std::optional<LocalLinkIdentity> identity,
                                                  std::size_t frame_limit = 2048,
                                                  LinkNoticeDesk notices = {},
                                                  std::shared_ptr<LinkInboundSink> sink = {}) {
    ServerLinkRuntimeParts parts;
    parts.executor = io.get_executor();
    parts.registry = LinkRegistryConfig{identity ? 7 : 0, frame_limit, std::move(notices)};
    parts.identity = std::move(identity);
    parts.store = store;
    parts.passwords = store;
    parts.endpoint = AdvertisedLinkEndpoint{"hub.example", 8888};
    // A sink given here, or else the fixture's own (null unless a test set it).
    parts.inbound = sink ? std::move(sink) : inbound;
    parts.command_handler = command_handler;
    parts.registered_sync = registered_sync;
    auto made = std::make_shared<ServerLinkRuntime>(std::move(parts));
    made->install_self_handle(made);
    return made;
  }

  // A session for neighbour `name` announcing `id`, moved up to `state` (synchronized
  // through an empty sync commit); its outbox is what the peer receives.
  std::shared_ptr<LinkOutbox> link(const std::string& name, std::int32_t id,
                                   LinkSessionState state, std::uint64_t generation = 1,
                                   LinkDialect dialect = LinkDialect::Kestrum) {
    auto outbox = std::make_shared<LinkOutbox>(name);
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour(name);
    EXPECT_TRUE(guard->topology().set_announced_id(name, id));
    EXPECT_TRUE(guard->open_session(
        name, LinkSessionStart{generation, [](LinkSessionState) {}, outbox, dialect,
                               nullptr}));
    EXPECT_TRUE(guard->begin_handshake(name, generation));
    if (state >= LinkSessionState::Syncing) {
      EXPECT_TRUE(guard->begin_sync(name, generation));
    }
    if (state >= LinkSessionState::Synchronized) {
      commit(std::move(guard), name);
    }
    return outbox;
  }

  // Runs `work` on the fixture's context to its end and gives its answer.
  template <class T>
  T run_job(boost::asio::awaitable<T> work) {
    std::optional<T> answer;
    boost::asio::co_spawn(
        io,
        [&answer, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          answer = co_await std::move(w);
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return answer.value();
  }

  // The state of the link `name` in the runtime's registry; Closed when it has none.
  LinkSessionState state_of(std::string_view name) {
    auto guard = runtime->registry().lock();
    const LinkSession* session = guard->session(name);
    return session == nullptr ? LinkSessionState::Closed : session->state;
  }

  static void commit(LinkRegistryGuard guard, const std::string& name) {
    SyncCommitRequest request;
    request.guard_token = guard.token();
    request.server_name = name;
    request.topology = guard->topology();
    EXPECT_TRUE(commit_synchronization(std::move(guard), std::move(request)).has_value());
  }

  // What the next make_runtime is built with; null: none.
  std::shared_ptr<LinkInboundSink> inbound;
  std::shared_ptr<LinkCommandHandler> command_handler;
  std::shared_ptr<RegisteredSyncSink> registered_sync;
  // How many of the captured lines hold `part`.
  std::size_t lines_with(std::string_view part) const { return count_lines_with(lines, part); }

  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
  boost::asio::io_context io;
  std::shared_ptr<const LinkedServerRepository> store =
      std::make_shared<const LinkedServerRepository>(db.database(), settings);
  std::shared_ptr<ServerLinkRuntime> runtime = make_runtime(runtime_test_identity());
};


} // namespace kestrum::testing
