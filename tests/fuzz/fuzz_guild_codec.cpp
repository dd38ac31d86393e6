// Fuzzes the guild codec. The first input byte picks a guild type (9000 + byte, so
// unknown types come up too), the rest is the payload. Checks of every payload that
// decodes to a message:
//   - its frame type is the type it was read as;
//   - written again, it either is refused for a field (a relayed body, a description or
//     a quoted text the writer will not carry) or gives a line that reads back as the
//     same message and is written again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "protocol/guild/guild_codec.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::protocol;
  if (size == 0) {
    return 0;
  }
  const auto type = static_cast<std::uint16_t>(9000 + data[0]);
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const GuildFrameOutcome outcome = decode_guild_frame(type, payload);
  const auto* message = std::get_if<GuildMessage>(&outcome);
  if (message == nullptr) {
    return 0;
  }
  check(message_type(*message) == type);
  const auto encoded = encode_guild_message(*message, 65535);
  if (!encoded) {
    check(encoded.error().kind == GuildEncodeError::Kind::InvalidField);
    return 0;
  }
  check(encoded->type == type);
  const GuildFrameOutcome again = decode_guild_frame(type, encoded->payload);
  const auto* reread = std::get_if<GuildMessage>(&again);
  check(reread != nullptr);
  check(*reread == *message);
  const auto rewritten = encode_guild_message(*reread, 65535);
  check(rewritten && rewritten->payload == encoded->payload);
  return 0;
}
