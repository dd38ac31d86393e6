/*
 * Turns a four-field ping-all pong into a channel line with the round trip, taken as now_ms less
 * the stamp in the text, so both must come from the same clock.
 */
#include "delivery/broadcasts/console_pingall_pong.hpp"

#include <chrono>

#include "encoding/unsigned_decimal.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kPingAllPongFields = 4;

std::optional<std::uint32_t> read_sent_ms(std::string_view token) {
  // The upper bound passed to the parser is what makes the narrowing cast below lossless.
  const std::optional<std::uint64_t> value = encoding::parse_unsigned_decimal(token, UINT32_MAX);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

} // namespace

std::optional<std::string> render_pingall_pong(std::string_view text, ProtocolLanguage language,
                                               std::string_view console_name,
                                               std::string_view server_name, std::uint32_t now_ms) {
  const protocol::TokenList tokens = protocol::tokenize_payload(text);
  // The count is tested first, since the token indexes used here and below need all four fields.
  if (tokens.size() != kPingAllPongFields || tokens[1].in(text) != "pingall" ||
      tokens[0].in(text) != console_name) {
    return std::nullopt;
  }
  // Across a clock wrap the difference still holds: sent 4294967290 and now 10 give 16.
  const std::optional<std::uint32_t> sent = read_sent_ms(tokens[3].in(text));
  // Unsigned arithmetic wraps modulo 2^32, as the clock itself does.
  const std::uint32_t elapsed = sent ? static_cast<std::uint32_t>(now_ms - *sent) : 0;
  return render_channel_server_pong(language, tokens[2].in(text), server_name, elapsed);
}

std::uint32_t ping_clock_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

} // namespace kestrum
