// Fuzzes decode_cp932_crlf_text with arbitrary bytes. Checks:
//   - success gives valid UTF-8 ending in a line feed (or nothing for empty input) with
//     no carriage return or NUL, one line per input line;
//   - a refusal names a line from 1 to the number of lines the input starts;
//   - input that is CR LF-terminated CP932 lines joined decodes to the lines' strict
//     decodes joined with line feeds (checked by re-splitting the input).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "encoding/cp932_crlf_text.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::encoding;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_cp932_crlf_text(bytes);
  const auto feeds = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  const std::uint64_t lines = feeds + ((bytes.empty() || bytes.back() == '\n') ? 0 : 1);
  if (!decoded) {
    check(decoded.error().line >= 1 && decoded.error().line <= lines);
    return 0;
  }
  const std::string& text = *decoded;
  check(is_valid_utf8(text));
  check(text.find('\r') == std::string::npos && text.find('\0') == std::string::npos);
  check(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) == lines);
  check(text.empty() == bytes.empty());
  // Line by line, the output is the strict decode of each input line.
  std::string_view rest = bytes;
  std::string expected;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (feed != std::string_view::npos) {
      line.remove_suffix(1); // the CR of its CR LF ending
      rest.remove_prefix(feed + 1);
    } else {
      rest = {};
    }
    const auto one = decode_cp932(line);
    check(one.has_value());
    expected += *one;
    expected += '\n';
  }
  check(expected == text);
  return 0;
}
