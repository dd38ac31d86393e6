#pragma once

// MetaPortLoadSource: what the meta-port server reports of this service without holding
// the whole service: the current load (live sessions and one service counter) and the
// one settings byte that shapes its reply.
//
// The source reads through three small functions that the service start binds to the
// session registry, a counter of the session services and the live settings; each
// takes its own short lock. Shared by the meta-port connection tasks; all members are
// thread-safe when the bound functions are.

#include <cstdint>
#include <functional>
#include <utility>

namespace kestrum {

// Both figures are clamped to the largest signed 64-bit value.
struct MetaPortLoad {
  std::int64_t user_count = 0;
  std::int64_t counter = 0;
  friend bool operator==(const MetaPortLoad&, const MetaPortLoad&) = default;
};

class MetaPortLoadSource {
public:
  MetaPortLoadSource(std::function<std::uint64_t()> session_count,
                     std::function<std::uint64_t()> counter_value,
                     std::function<std::uint8_t()> settings_flag)
      : session_count_(std::move(session_count)), counter_value_(std::move(counter_value)),
        settings_flag_(std::move(settings_flag)) {}

  // The number of live terminals and the counter's value.
  [[nodiscard]] MetaPortLoad current_load() const;
  // The settings byte; when it is set the meta-port reply leaves out this server's own
  // address.
  [[nodiscard]] std::uint8_t reply_flag() const { return settings_flag_(); }

private:
  std::function<std::uint64_t()> session_count_;
  std::function<std::uint64_t()> counter_value_;
  std::function<std::uint8_t()> settings_flag_;
};

} // namespace kestrum
