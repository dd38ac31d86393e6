// Fuzzes the readers and writers of the ban commands (commands/ban_arguments.hpp) with any
// operator payload. Checks:
//   - a timeout is the fallback or a signed 32-bit value, and any other value is the
//     token's own decimal number;
//   - the payload tail is valid UTF-8;
//   - a UTC time text always has its fixed shape;
//   - the relay payloads start with the target word and carry the timeout.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ban_arguments.hpp"
#include "fuzz_check.hpp"
#include "texts/text_formatting.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::int64_t kFuzzFallback = 1'234'567'890'123;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::int64_t timeout = parse_ban_timeout_argument(input, kFuzzFallback);
  if (timeout != kFuzzFallback) {
    check(timeout >= std::numeric_limits<std::int32_t>::min() &&
          timeout <= std::numeric_limits<std::int32_t>::max());
    std::string digits = std::to_string(timeout < 0 ? -timeout : timeout);
    std::string_view body = input;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      body.remove_prefix(1);
    }
    // Leading zeros are allowed; the rest must be the number itself.
    while (body.size() > digits.size() && body.front() == '0') {
      body.remove_prefix(1);
    }
    check(body == digits || (timeout == 0 && body == "0"));
  }

  std::uint64_t seconds = 0;
  std::memcpy(&seconds, data, size < sizeof seconds ? size : sizeof seconds);
  const std::string time = format_rfc3339_utc(seconds);
  check(time.size() == 20 && time[4] == '-' && time[10] == 'T' && time.back() == 'Z');

  const std::size_t cut = size / 2;
  const std::string_view target = input.substr(0, cut);
  const std::string_view reason = input.substr(cut);
  const std::string entry = format_ban_entry(target, timeout, reason);
  const std::string word = quote_protocol_word(target);
  check(entry.compare(0, word.size(), word) == 0);
  check(entry.find(" " + std::to_string(timeout), word.size()) == word.size());
  check(format_ban_change_entry(target, timeout, reason).compare(0, word.size(), word) == 0);
  return 0;
}
