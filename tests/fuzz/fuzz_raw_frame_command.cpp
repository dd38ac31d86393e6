// Fuzzes the raw frame command reader with any channel text. Checks:
//   - a command is only read from a text that starts with ">" and is longer than that;
//   - the message type is never 0 and the payload lies inside the text;
//   - the payload can be framed under the wire limit (it is never longer than the text).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/raw_frame_command.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto command = parse_raw_frame_command(text);
  if (!command) {
    return 0;
  }
  check(text.size() > 1 && text.front() == '>');
  check(command->message_type != 0);
  check(command->payload.empty() ||
        (command->payload.data() >= text.data() &&
         command->payload.data() + command->payload.size() <= text.data() + text.size()));
  check(command->payload.size() < text.size());
  if (command->payload.size() <= kWireMaxPayload) {
    check(encode_frame(command->message_type, command->payload, kWireMaxPayload).has_value());
  }
  return 0;
}
