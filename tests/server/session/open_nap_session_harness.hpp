#pragma once

// A client session over a real loopback connection, for the session driver's tests: the
// test speaks as the client on `client` (blocking calls), the session runs on `io`, and a
// stand-in runtime answers the session's events with `answer`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/decoded_frames.hpp"
#include "session/open_nap_session.hpp"
#include "session/open_nap_session_driver.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum::testing {

// The frames of a byte stream, as (type, payload); a cut tail is dropped.
inline std::vector<std::pair<std::uint16_t, std::string>>
split_frame_pairs(std::string_view bytes) {
  std::vector<std::pair<std::uint16_t, std::string>> out;
  while (bytes.size() >= 4) {
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = byte(0) | byte(1) << 8;
    const auto type = static_cast<std::uint16_t>(byte(2) | byte(3) << 8);
    if (bytes.size() < 4 + length) {
      break;
    }
    out.emplace_back(type, std::string(bytes.substr(4, length)));
    bytes.remove_prefix(4 + length);
  }
  return out;
}

struct HarnessOptions {
  bool with_settings = true;
  std::uint64_t max_payload = 65535;
  std::uint64_t max_buffered = 65539;
  std::uint64_t read_buffer = 65539;
  std::uint64_t outbox_limit = 1 << 20;
  std::chrono::milliseconds login_timeout{3000};
  std::size_t event_capacity = 4;
  bool utf8 = false;
  bool runtime = true; // false: nobody takes events out of the queue
  std::function<void(OpenNapSettings&)> edit_settings = nullptr;
};

class SessionHarness {
public:
  explicit SessionHarness(HarnessOptions options = {})
      : options_(std::move(options)),
        acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        client(io), events(SessionEventChannel::create(io.get_executor(), options_.event_capacity)) {
    client.connect(acceptor_.local_endpoint());
    if (options_.with_settings) {
      auto runtime = default_open_nap_settings("session.example");
      EXPECT_TRUE(runtime.has_value());
      OpenNapSettings settings{runtime.value_or(OpenNapRuntimeSettings{}), 1, ServerId{1}};
      if (options_.edit_settings) {
        options_.edit_settings(settings);
      }
      auto cells = new_live_settings_cells(settings);
      EXPECT_TRUE(cells.has_value());
      database_ = std::make_unique<AccountDatabase>();
      control = std::make_shared<OpenNapSettingsControl>(database_->database(), std::move(*cells), 1);
    }
  }

  SessionStart start() {
    boost::asio::ip::tcp::socket server(io);
    acceptor_.accept(server);
    auto context = OpenNapListenerContext::create(
        options_.max_payload, options_.max_buffered, options_.read_buffer,
        SettingsDuration::from_millis(static_cast<std::uint64_t>(options_.login_timeout.count())));
    OpenNapListenerContext made;
    if (context) {
      made = std::move(*context);
    } else {
      // Limits the context refuses still reach the session, which must refuse them too.
      made.login_timeout_ms = std::make_shared<std::atomic<std::uint64_t>>(
          static_cast<std::uint64_t>(options_.login_timeout.count()));
      made.max_payload = options_.max_payload;
      made.max_buffered_bytes = options_.max_buffered;
      made.read_buffer_bytes = options_.read_buffer;
    }
    made.session_outbox_limit = options_.outbox_limit;
    SessionServicesHandles services;
    services.settings_control = control;
    services.xkp_defaults.utf8 = options_.utf8;
    const auto peer = server.remote_endpoint();
    const auto local = server.local_endpoint();
    return SessionStart{std::make_unique<TcpSessionTransport>(std::move(server)), std::move(made), std::move(services), std::nullopt,
                        XkpFlags{}, std::nullopt, peer, local, shutdown, events.sender, LoginTurn{}};
  }

  std::unique_ptr<OpenNapSession> make(SessionStart start_value) {
    auto made = make_open_nap_session(start_value, io.get_executor());
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
  std::unique_ptr<OpenNapSession> make() { return make(start()); }

  // Runs the driver until the session ends (at most `limit`), answering events meanwhile.
  SessionError run(OpenNapSession& session, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_task(run_open_nap_session(session), limit);
  }

  // The same for any task that runs a session (a whole connection's, from its start).
  SessionError run_task(boost::asio::awaitable<SessionError> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<SessionError> end;
    boost::asio::co_spawn(io, std::move(task),
                          [&](std::exception_ptr failure, SessionError result) {
                            EXPECT_FALSE(failure);
                            end = result;
                            io.stop();
                          });
    if (options_.runtime) {
      boost::asio::co_spawn(io, serve_events(), [](std::exception_ptr) {});
    }
    boost::asio::steady_timer guard(io, limit);
    guard.async_wait([&](boost::system::error_code error) {
      if (!error) {
        io.stop();
      }
    });
    io.run();
    io.restart();
    EXPECT_TRUE(end.has_value()) << "the session did not end in time";
    return end.value_or(SessionError::of(SessionError::Kind::Io));
  }

  void send(std::string_view bytes) { boost::asio::write(client, boost::asio::buffer(bytes)); }
  void finish_sending() { client.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

  // What the client received, once the session's end of the connection is closed.
  std::string received(OpenNapSession& session) {
    boost::system::error_code ignored;
    session.io.stream->socket().close(ignored);
    std::string out;
    boost::system::error_code error;
    boost::asio::read(client, boost::asio::dynamic_buffer(out), error);
    return out;
  }

  std::vector<std::uint16_t> received_types(OpenNapSession& session) {
    std::vector<std::uint16_t> types;
    for (const auto& [type, payload] : split_frame_pairs(received(session))) {
      types.push_back(type);
    }
    return types;
  }

  boost::asio::io_context io;
  std::shared_ptr<ShutdownWatch> shutdown = make_shutdown_watch();
  std::shared_ptr<OpenNapSettingsControl> control;
  std::function<void(SessionEvent&)> answer = [](SessionEvent&) {};
  std::vector<SessionEventKind> kinds_seen;

private:
  boost::asio::awaitable<void> serve_events() {
    for (;;) {
      while (std::optional<SessionEvent> event = events.receiver.try_take()) {
        kinds_seen.push_back(event->kind());
        answer(*event);
      }
      co_await events.receiver.bell()->wait();
    }
  }

  HarnessOptions options_;
  std::unique_ptr<AccountDatabase> database_;
  boost::asio::ip::tcp::acceptor acceptor_;

public:
  boost::asio::ip::tcp::socket client;
  SessionEventChannel events;
};

// The login request of a kind-0 event.
inline LoginRequest& login_of(SessionEvent& event) {
  return *std::get<std::unique_ptr<LoginRequest>>(event.content);
}

// An accepted outcome with an unarmed guard (no registry behind it).
inline AcceptedLoginOutcome accepted_outcome(std::string name, std::string greeting) {
  SessionIdentity identity;
  identity.name = std::move(name);
  // A new guard is armed; a moved-from one owes nothing, which is what a test without a
  // registry needs.
  SessionCleanupGuard unarmed(nullptr, SessionHandle{});
  { SessionCleanupGuard taken(std::move(unarmed)); }
  return AcceptedLoginOutcome{
      std::move(unarmed), std::move(identity), nullptr, std::move(greeting), true, {}};
}

} // namespace kestrum::testing
