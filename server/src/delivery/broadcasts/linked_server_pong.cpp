/*
 * Matches pong texts from linked servers against the pings noted here and builds the channel
 * announcement for a match. PendingServerPings keeps the pings in the order they were added, under
 * one mutex. Both of its public operations drop expired entries first; answer then passes the list
 * to match_server_pong and erases the entry at the index it returns.
 */
#include "delivery/broadcasts/linked_server_pong.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/share.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kPongFields = 4;

// The sending time: an optional "+" and decimal digits within 32 bits.
std::optional<std::uint32_t> parse_sent_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const auto value = protocol::parse_decimal_u64(text);
  // The range is checked before narrowing; otherwise 4294967296 would become a valid-looking stamp
  // of 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// The elapsed time text of a pong sent at `sent` (0 when it is not a valid stamp).
std::string elapsed_text(std::string_view sent, std::uint32_t now_ms) {
  const std::optional<std::uint32_t> stamp = parse_sent_ms(sent);
  return format_with_thousands_separators(stamp ? static_cast<std::uint32_t>(now_ms - *stamp) : 0);
}

std::string render_pong(ProtocolLanguage language, std::string_view channel,
                        std::string_view hostname, std::string_view sent, std::uint32_t now_ms) {
  const std::string elapsed = elapsed_text(sent, now_ms);
  return render_protocol_text(ProtocolTextKey::PING_ALL_PONG_CHANNEL, language,
                              {{"channel", channel}, {"hostname", hostname}, {"elapsed_ms", elapsed}});
}

} // namespace

std::optional<ServerPongMatch> match_server_pong(std::string_view text, ProtocolLanguage language,
                                                 std::span<const PendingServerPing> pending,
                                                 std::uint32_t now_ms) {
  const protocol::TokenList tokens = protocol::tokenize_payload(text);
  if (tokens.size() != kPongFields || tokens[1].in(text) != "pingall") {
    return std::nullopt;
  }
  const std::string_view name = tokens[0].in(text);
  // Only the server name is compared, not the echoed channel or stamp. With two pings pending for
  // one server, the first reply takes the earlier entry and the next reply the later one.
  const auto ping = std::ranges::find_if(
      pending, [&](const PendingServerPing& entry) { return entry.server == name; });
  if (ping == pending.end()) {
    return std::nullopt;
  }
  return ServerPongMatch{static_cast<std::size_t>(ping - pending.begin()),
                         render_pong(language, ping->channel, ping->host, tokens[3].in(text), now_ms)};
}

void PendingServerPings::add(PendingServerPing ping) {
  const std::lock_guard lock(mutex_);
  // The new ping's own stamp serves as the current time. Expired entries go first, so a live one
  // is pushed out only when 256 remain.
  forget_expired(ping.sent_ms);
  if (pending_.size() >= kMaxPending) {
    pending_.erase(pending_.begin());
  }
  pending_.push_back(std::move(ping));
}

std::optional<std::string> PendingServerPings::answer(std::string_view text, ProtocolLanguage language,
                                                      std::uint32_t now_ms) {
  const std::lock_guard lock(mutex_);
  forget_expired(now_ms);
  // The index stays valid because the lock is held from the match to the erase, which also stops
  // two replies from claiming the same ping.
  std::optional<ServerPongMatch> match = match_server_pong(text, language, pending_, now_ms);
  if (!match) {
    return std::nullopt;
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(match->pending));
  return std::move(match->announcement);
}

void PendingServerPings::forget_expired(std::uint32_t now_ms) {
  // The stamps wrap round every 49 days; the age is taken modulo 2^32 as well.
  const auto live = std::ranges::find_if(pending_, [now_ms](const PendingServerPing& ping) {
    return static_cast<std::uint32_t>(now_ms - ping.sent_ms) <= kPendingLifeMs;
  });
  // Removes everything before the first live entry, which relies on pings being added in stamp
  // order. Ages of 700000, 650000 and 20000 ms lose the first two; an age of exactly 600000 stays.
  // If none is live, the list is emptied.
  pending_.erase(pending_.begin(), live);
}

} // namespace kestrum
