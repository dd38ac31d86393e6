#pragma once

// Shared pieces of the login admission, decision and trace tests: a login request built
// from its fields with its outcome queue, the outcome read back as frames, a recorder of
// the per-minute address window, and a capture of the diagnostic lines.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "login/flow/login_flow.hpp"
#include "protocol/frames/message_type.hpp"
#include "runtime/login_outcome.hpp"
#include "runtime/login_request.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum::testing {

struct LoginFields {
  std::string nick = "alice";
  std::string password = "secret";
  std::uint16_t data_port = 6699;
  std::string client = "client 1.0";
  std::uint8_t link_speed = 3;
  std::string peer = "198.51.100.7";
  std::uint16_t peer_port = 51000;
  std::uint16_t local_port = 8888;
  bool utf8 = true;
};

// A login request whose decoded fields view its own frame payload, and the session's end
// of its outcome queue.
struct TestLoginRequest {
  std::unique_ptr<LoginRequest> request;
  std::optional<LoginOutcomeReceiver> receiver;
};

inline TestLoginRequest make_test_login(boost::asio::io_context& io, const LoginFields& fields) {
  TestLoginRequest out;
  out.request = std::make_unique<LoginRequest>();
  LoginRequest& request = *out.request;
  const std::string payload = fields.nick + fields.password + fields.client;
  request.frame.message_type = static_cast<std::uint16_t>(protocol::MessageType::Login);
  request.frame.payload = protocol::SharedBytes::copy_of(payload);
  const std::string_view view = request.frame.payload.view();
  request.message.nick = view.substr(0, fields.nick.size());
  request.message.password = view.substr(fields.nick.size(), fields.password.size());
  request.message.client_info = view.substr(fields.nick.size() + fields.password.size());
  request.message.port = fields.data_port;
  request.message.link_speed = fields.link_speed;
  request.peer_address = {boost::asio::ip::make_address(fields.peer), fields.peer_port};
  request.local_address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), fields.local_port);
  request.session_id.bytes[0] = 0xC0;
  request.session_id.bytes[15] = 0x01;
  request.utf8 = fields.utf8;
  auto channel = LoginOutcomeChannel::create(io.get_executor());
  request.login_outcome_sender = std::move(channel.sender);
  out.receiver.emplace(std::move(channel.receiver));
  return out;
}

// The frames of an outcome's reply block.
inline std::vector<DecodedFrame> split_frames(std::string_view bytes) {
  std::vector<DecodedFrame> frames;
  while (bytes.size() >= 4) {
    const auto byte = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
    };
    const std::size_t length = byte(0) | (byte(1) << 8);
    EXPECT_LE(length + 4, bytes.size());
    if (length + 4 > bytes.size()) {
      break;
    }
    frames.push_back({static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)),
                      std::string(bytes.substr(4, length))});
    bytes.remove_prefix(length + 4);
  }
  EXPECT_TRUE(bytes.empty());
  return frames;
}

// What the session read on its outcome queue.
struct ReadOutcome {
  bool answered = false;
  bool accepted = false;
  LoginRefusal reason = LoginRefusal::InvalidLogin;
  std::vector<DecodedFrame> frames;
};

inline ReadOutcome read_outcome(boost::asio::io_context& io, LoginOutcomeReceiver& receiver) {
  std::optional<LoginOutcome> outcome = run_coro(io, [&] { return receiver.recv(); });
  ReadOutcome out;
  if (!outcome) {
    return out;
  }
  out.answered = true;
  if (const auto* refused = std::get_if<RefusedLoginOutcome>(&*outcome)) {
    out.reason = refused->reason;
    out.frames = split_frames(refused->reply);
  } else {
    out.accepted = true;
  }
  return out;
}

// The per-minute address window as the runtime records into it.
struct AddressWindow {
  std::mutex mutex;
  std::vector<std::pair<IpAddress, bool>> recorded;

  void install(SessionRuntime& runtime) {
    runtime.record_minute_client_address = [this](const IpAddress& address, bool enabled) {
      const std::lock_guard lock(mutex);
      recorded.emplace_back(address, enabled);
    };
  }
  std::size_t size() {
    const std::lock_guard lock(mutex);
    return recorded.size();
  }
};

// Collects every diagnostic line written while it lives.
class LineCapture {
public:
  LineCapture()
      : sink_([this](std::string_view line) {
          const std::lock_guard lock(mutex_);
          std::string text(line);
          if (!text.empty() && text.back() == '\n') {
            text.pop_back();
          }
          lines_.push_back(std::move(text));
        }) {}

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines whose event name is `event`.
  [[nodiscard]] std::vector<std::string> with_event(std::string_view event) const {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (line == event || line.starts_with(std::string(event) + " ")) {
        found.push_back(line);
      }
    }
    return found;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_;
};

} // namespace kestrum::testing
