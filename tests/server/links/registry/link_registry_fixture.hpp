#pragma once

// A link registry with links to named peers, for the tests of the registry, its sending
// and its commit: each peer is a neighbour with an announced id and its own outbox,
// which the test reads as the peer would receive it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "links/registry/link_registry.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::testing {

inline LinkFrame link_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, protocol::SharedBytes::copy_of(payload)};
}

// "type:payload" of each frame, for compact expectations.
inline std::vector<std::string> frame_texts(const std::vector<LinkOutboxItem>& items) {
  std::vector<std::string> texts;
  for (const LinkOutboxItem& item : items) {
    texts.push_back(std::to_string(item.frame.message_type) + ":" +
                    std::string(item.frame.payload.view()));
  }
  return texts;
}

class LinkRegistryFixture {
public:
  explicit LinkRegistryFixture(std::int32_t own_id = 1, std::size_t frame_limit = 2048,
                               LinkNoticeDesk desk = {})
      : shared(LinkRegistryConfig{own_id, frame_limit, std::move(desk)}) {}

  SharedLinkRegistry shared;
  std::map<std::string, std::shared_ptr<LinkOutbox>> outboxes;
  std::map<std::string, std::vector<LinkSessionState>> published;

  // A session for neighbour `name` announcing `id`, moved up to `state`.
  void link(const std::string& name, std::int32_t id, LinkSessionState state,
            LinkDialect dialect = LinkDialect::Kestrum, std::uint64_t generation = 1,
            std::size_t budget = kLinkQueueBudgetBytes) {
    auto outbox = std::make_shared<LinkOutbox>(name, budget);
    outboxes[name] = outbox;
    {
      auto guard = shared.lock();
      guard->topology().add_neighbour(name);
      ASSERT_TRUE(guard->topology().set_announced_id(name, id));
      ASSERT_TRUE(guard->open_session(
          name, LinkSessionStart{generation,
                                 [this, name](LinkSessionState s) { published[name].push_back(s); },
                                 outbox, dialect, nullptr}));
      if (state >= LinkSessionState::Handshaking) {
        ASSERT_TRUE(guard->begin_handshake(name, generation));
      }
      if (state >= LinkSessionState::Syncing) {
        ASSERT_TRUE(guard->begin_sync(name, generation));
      }
    }
    if (state >= LinkSessionState::Synchronized) {
      commit(name);
    }
  }

  // Ends the sync of `name` with no events, keeping the topology.
  void commit(const std::string& name) {
    auto guard = shared.lock();
    SyncCommitRequest request;
    request.guard_token = guard.token();
    request.server_name = name;
    request.topology = guard->topology();
    ASSERT_TRUE(commit_synchronization(std::move(guard), std::move(request)).has_value());
  }

  // Everything queued for `name` since the last look.
  std::vector<std::string> received(const std::string& name) {
    return frame_texts(outboxes.at(name)->take());
  }

  LinkSessionState state_of(std::string_view name) {
    auto guard = shared.lock();
    const LinkSession* session = guard->session(name);
    return session == nullptr ? LinkSessionState::Closed : session->state;
  }
};

} // namespace kestrum::testing
