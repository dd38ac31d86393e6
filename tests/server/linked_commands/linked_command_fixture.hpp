#pragma once

// The linked command tests' fixture: a session runtime over a real registry (terminals
// with readable outboxes), a fake directory of remote users, a recording link egress, and
// a recording link side that answers this server's id and which neighbour runs which
// link generation.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linked_commands/link_command_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::linked_command_test {

// This server's id, the neighbour the commands come from and its link's generation.
inline constexpr std::int32_t kOwnId = 11;
inline constexpr std::int32_t kPeerId = 22;
inline constexpr std::uint64_t kGeneration = 7;

class RecordingLinks final : public LinkCommandLinks {
public:
  struct Sent {
    std::int32_t origin = 0;
    std::uint64_t generation = 0;
    std::uint16_t type = 0;
    std::string payload;
  };
  std::optional<std::int32_t> own = kOwnId;
  bool accepting = true;
  std::map<std::uint64_t, std::int32_t> running{{kGeneration, kPeerId}};
  std::vector<Sent> sent;

  std::optional<std::int32_t> own_server_id() const override { return own; }
  bool send_to_origin(std::int32_t origin, std::uint64_t generation, LinkFrame frame) override {
    sent.push_back({origin, generation, frame.message_type, std::string(frame.payload.view())});
    return accepting;
  }
  std::optional<std::int32_t> neighbour_of_generation(std::uint64_t generation) const override {
    const auto found = running.find(generation);
    return found == running.end() ? std::nullopt : std::optional(found->second);
  }
};

class LinkedCommandFixture : public ::testing::Test, public DeliveryHarness {
protected:
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> link_egress = std::make_shared<RecordingLinkEgress>();
  std::shared_ptr<RecordingLinks> links = std::make_shared<RecordingLinks>();
  std::shared_ptr<SessionRuntime> runtime = make_runtime();

  std::shared_ptr<SessionRuntime> make_runtime() {
    auto built = std::make_shared<SessionRuntime>();
    built->max_payload = 4096;
    built->server_name = "here.example";
    built->language = ProtocolLanguage::English;
    built->registry = registry;
    built->user_directory = directory;
    built->egress = std::make_shared<UserEgress>(registry, directory, built->max_payload);
    built->egress->install_link_egress(link_egress);
    return built;
  }

  // A user behind the peer's link (the directory's entry), on the peer's own server.
  NetworkUserView& add_remote(std::string name, UserLevel level = UserLevel::User,
                              std::uint64_t generation = kGeneration) {
    NetworkUserView entry = remote_entry(std::move(name), static_cast<std::int64_t>(generation),
                                         kPeerId, level);
    directory->add(entry);
    directory->routes[kPeerId] = link_route(kPeerId, static_cast<std::int64_t>(generation), 1);
    directory->routes[kPeerId].first_text = "peer.example";
    return directory->entries[nick_key(entry.name)].back();
  }

  static LinkCommandOrigin addressed(std::uint8_t route = kLinkRouteAddressed) {
    return LinkCommandOrigin{route, kLinkTextUtf8, kPeerId, kGeneration};
  }

  LinkCommandOutcome run(std::uint16_t type, std::string payload,
                         LinkCommandOrigin origin = addressed()) {
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{runtime, links});
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return testing::run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }
};

} // namespace kestrum::linked_command_test
