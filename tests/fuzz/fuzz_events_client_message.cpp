// Fuzzes the reader of the events socket's client messages, the one text the web
// application sends on that socket. Checks:
//   - reading never throws, and a refusal always carries a position;
//   - a message that reads is written back (its lists as words) and reads again the same;
//   - white space after a message that reads changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/events_client_message.hpp"
#include "fuzz_check.hpp"
#include "json/json_codec.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = kestrum::json_from_text<kestrum::EventsClientMessage>(text);
  if (!message) {
    check(message.error().position.has_value());
    return 0;
  }
  const std::string written = kestrum::json_to_text(*message);
  const auto again = kestrum::json_from_text<kestrum::EventsClientMessage>(written);
  check(again && *again == *message);
  const auto padded =
      kestrum::json_from_text<kestrum::EventsClientMessage>(std::string(text) + "\n ");
  check(padded && *padded == *message);
  return 0;
}
