#pragma once

// GuildShareQueryProvider: the port through which the guild reaches the local share
// index (installed by the service start; the guild floor lies below the shares). Each
// call gives, after a wait that its caller may cancel, a stream of entries or a guild
// result code; a browse stream ends with a completion that may name the browsed user
// and a count. A provider enforces the deadline it is given.
//
// GuildRequestTiming: the overall limit of a peer's request and the margin the provider's
// deadline keeps before it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_clock.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

// Who asks, as the provider is told.
struct GuildShareAsk {
  std::string requester;                         // visible name, else nick as announced
  std::optional<std::string> requester_qualified; // "nick(peer)" when it has one
  std::string peer;                              // the peer's registered name
  std::uint8_t level = 1;                        // the announced level (0 Leech .. 4 Elite)
  GuildClock::time_point deadline{};             // the provider's deadline
};

template <class Entry>
class GuildShareStream {
public:
  virtual ~GuildShareStream() = default;
  // The next entry; none once the stream has ended.
  virtual boost::asio::awaitable<std::optional<Entry>> next() = 0;
};

// What a finished browse reports: the browsed user's name and a count, when it knows.
struct GuildBrowseCompletion {
  std::string name;
  std::uint32_t count = 0;
};

class GuildBrowseStream : public GuildShareStream<protocol::GuildBrowseEntry> {
public:
  // Awaited after the entries.
  virtual boost::asio::awaitable<std::optional<GuildBrowseCompletion>> completion() = 0;
};

class GuildShareQueryProvider {
public:
  virtual ~GuildShareQueryProvider() = default;
  // A stream, or a guild result code.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>>
  browse(GuildShareAsk ask, std::string target) = 0;
  virtual boost::asio::awaitable<
      std::expected<std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>>, std::uint8_t>>
  search(GuildShareAsk ask, std::string query, std::uint32_t max_count) = 0;
};

// The overall limit of a request and the margin the provider's deadline keeps before it.
struct GuildRequestTiming {
  std::chrono::seconds limit{60};
  std::chrono::seconds margin{5};
};

} // namespace kestrum
