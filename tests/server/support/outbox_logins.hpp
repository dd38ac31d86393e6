#pragma once

// Logs test users into a RegistryHarness with a real outbox each, so tests can read back
// what was queued to a session.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "registry/session_outbox.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

class OutboxLogins {
public:
  explicit OutboxLogins(RegistryHarness& harness) : harness_(harness) {}

  // Logs `login` in with an outbox of `byte_limit` bytes; its text encoding is `utf8`.
  SessionHandle login(const TestLogin& login, bool utf8 = true, std::uint64_t byte_limit = 65536) {
    const std::string key = nick_key(login.name);
    const SessionId id = test_session_id(harness_.next_id++);
    auto handle = harness_.reg().is_name_taken(login.name)
                      ? harness_.reg().reserve_additional_terminal(key, id, 1)
                      : harness_.reg().reserve(key, id, 0);
    EXPECT_TRUE(handle.has_value()) << login.name;
    if (!handle) {
      return {};
    }
    auto [sender, receiver] = make_session_outbox(outbox_context().get_executor(), byte_limit);
    CommitRequest request = harness_.commit_request(*handle, login);
    request.outbox = std::move(sender);
    request.identity.text_encoding = utf8 ? 1 : 0;
    EXPECT_TRUE(harness_.reg().commit(std::move(request)).has_value()) << login.name;
    receivers_.emplace(*handle, std::move(receiver));
    return *handle;
  }

  // Every frame queued to the session so far, one list per queued message.
  std::vector<std::vector<DecodedFrame>> messages(const SessionHandle& handle) {
    std::vector<std::vector<DecodedFrame>> out;
    for (auto& [kind, frames] : kinded_messages(handle)) {
      out.push_back(std::move(frames));
    }
    return out;
  }

  // The same, each with the kind it was queued as.
  std::vector<std::pair<OutboxMessage::Kind, std::vector<DecodedFrame>>>
  kinded_messages(const SessionHandle& handle) {
    std::vector<std::pair<OutboxMessage::Kind, std::vector<DecodedFrame>>> out;
    const auto found = receivers_.find(handle);
    if (found == receivers_.end()) {
      return out;
    }
    while (std::optional<OutboxMessage> message = found->second.try_recv()) {
      out.emplace_back(message->kind, decode_frames(message->frames));
    }
    return out;
  }

  // The same frames in one list, in the order they were queued.
  std::vector<DecodedFrame> frames(const SessionHandle& handle) {
    std::vector<DecodedFrame> out;
    for (std::vector<DecodedFrame>& message : messages(handle)) {
      out.insert(out.end(), message.begin(), message.end());
    }
    return out;
  }

private:
  // The outboxes' queues live in the registry too, which may outlive this object: their
  // context lives as long as the test program.
  static boost::asio::io_context& outbox_context() {
    static boost::asio::io_context context;
    return context;
  }

  RegistryHarness& harness_;
  std::map<SessionHandle, BudgetedReceiver> receivers_;
};

} // namespace kestrum::testing
