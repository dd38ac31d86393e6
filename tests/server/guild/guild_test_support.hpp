#pragma once

// What the guild tests share: a clock that moves only when told (or when a sleep is
// made instant), a guild service for north.example and peers put straight into its
// table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guild/guild_clock.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"

namespace kestrum::testing {

// The frame that carries `message` as a peer sends it (payloads up to the 16-bit limit).
inline protocol::Frame frame_of(const protocol::GuildMessage& message) {
  return protocol::Frame{protocol::message_type(message),
                         protocol::SharedBytes::copy_of(protocol::encode_guild_message(message, 65535)->payload)};
}

// Sleeps either return at once, moving the time to their deadline (`instant`, unless
// `holds` says to wait), or wait until the sleeping operation is cancelled. The sleeps
// that returned at once are also kept apart.
class GuildTestClock final : public GuildClock {
public:
  time_point now() const override { return now_; }
  std::uint64_t unix_seconds() const override {
    return unix_base + static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now_ - time_point{}).count());
  }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    const auto length = std::chrono::duration_cast<std::chrono::seconds>(deadline - now_);
    sleeps.push_back(length);
    if (instant && !(holds && holds())) {
      instant_sleeps.push_back(length);
      now_ = deadline;
      co_return;
    }
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }

  // Alarms ring when `advance` reaches their deadline (or at once when it has passed).
  class TestAlarm final : public GuildAlarm {
  public:
    TestAlarm(GuildTestClock& clock, std::shared_ptr<WakeBell> bell) : clock_(clock), bell_(std::move(bell)) {}
    ~TestAlarm() override { std::erase(clock_.alarms_, this); }
    void set(time_point deadline) override {
      deadline_ = deadline;
      if (deadline <= clock_.now_) {
        bell_->ring();
      }
    }

  private:
    friend class GuildTestClock;
    GuildTestClock& clock_;
    std::shared_ptr<WakeBell> bell_;
    std::optional<time_point> deadline_;
  };
  std::unique_ptr<GuildAlarm> alarm(boost::asio::any_io_executor, std::shared_ptr<WakeBell> bell) override {
    auto made = std::make_unique<TestAlarm>(*this, std::move(bell));
    alarms_.push_back(made.get());
    return made;
  }
  void advance(std::chrono::seconds by) {
    now_ += by;
    for (TestAlarm* alarm : alarms_) {
      if (alarm->deadline_ && *alarm->deadline_ <= now_) {
        alarm->deadline_.reset();
        alarm->bell_->ring();
      }
    }
  }

  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::chrono::seconds> instant_sleeps;
  bool instant = false;
  std::function<bool()> holds;
  std::uint64_t unix_base = 1'800'000'000;

private:
  time_point now_{};
  std::vector<TestAlarm*> alarms_;
};

inline SecretBytes guild_test_key(char fill = 'k', std::size_t size = 32) {
  std::string bytes(size, fill);
  return SecretBytes::take(bytes);
}

inline GuildServiceParts guild_test_parts(std::shared_ptr<GuildClock> clock, std::string name = "north.example",
                                          std::string label = "N") {
  GuildServiceParts parts;
  parts.identity = GuildIdentity{std::move(name), std::move(label)};
  parts.clock = std::move(clock);
  return parts;
}

// A configured peer, put into the table as a reload would (a fresh wake-up on `io`).
inline void add_guild_test_peer(GuildService& guild, boost::asio::io_context& io, std::string hostname,
                                SecretBytes key, bool enabled = true, std::uint16_t port = 1,
                                bool auto_reconnect = true) {
  GuildPeerEntry entry;
  entry.config.hostname = hostname;
  entry.config.key = std::move(key);
  entry.config.enabled = enabled;
  entry.config.port = port;
  entry.config.auto_reconnect = auto_reconnect;
  entry.wake = std::make_shared<WakeBell>(io.get_executor());
  auto& table = guild.peer_table();
  const std::lock_guard lock(table.mutex);
  table.entries.insert_or_assign(peer_key_of(hostname), std::move(entry));
}

// Places a live session of `generation` with `capabilities` for the configured peer `key`,
// writing through `sender`, with a close signal nobody has raised; whether the guild took it.
inline bool place_guild_test_session(GuildService& guild, std::string_view key,
                                     std::uint64_t generation,
                                     std::vector<protocol::CapabilityCode> capabilities,
                                     GuildPeerSender sender) {
  GuildPeerSession session;
  session.generation = generation;
  session.capabilities = std::move(capabilities);
  session.sender = std::move(sender);
  session.close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
  return guild.place_peer_session(key, std::move(session));
}

// The lines a sender holds ("type payload"), in queue order.
inline std::vector<std::string> queued_lines(const GuildPeerSender& sender) {
  std::vector<std::string> lines;
  const std::lock_guard lock(sender.queue()->mutex);
  for (const protocol::SharedBytes& frame : sender.queue()->frames) {
    const std::string_view bytes = frame.view();
    const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                 (static_cast<unsigned char>(bytes[3]) << 8));
    lines.push_back(std::to_string(type) + " " + std::string(bytes.substr(4)));
  }
  return lines;
}

// The same lines, taken off the sender's queue: the next look sees only what is queued
// after this one.
inline std::vector<std::string> take_queued_lines(const GuildPeerSender& sender) {
  std::vector<std::string> lines = queued_lines(sender);
  const std::lock_guard lock(sender.queue()->mutex);
  sender.queue()->frames.clear();
  return lines;
}

// `nick`, a User, on the peer `key` whose session is `generation`.
inline void announce_guild_peer_user(GuildService& guild, const std::string& key,
                                     std::uint64_t generation, const std::string& nick) {
  guild.presence().attach_peer(key, key, std::nullopt, generation);
  (void)guild.presence().upsert_peer_user(
      key, generation,
      protocol::GuildUserAnnounce{key, nick, 1, protocol::GuildUserLevel::User, 0, 0, "c", 0},
      false, [](std::string_view) { return false; });
}

} // namespace kestrum::testing
