// Fuzzes the If-Match reader of the settings and points routes. Checks:
//   - the answer matches an independent reading: printable bytes or tabs only, quotes
//     taken off both ends, an optional "+", then digits that std::from_chars reads
//     whole into 64 bits;
//   - a revision that reads is read again the same from its decimal text, quoted,
//     doubly quoted and with a "+";
//   - a header that is absent names no revision.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/settings/revision_header.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

std::optional<std::uint64_t> reference(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return std::nullopt;
    }
  }
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  text = text.substr(first, text.find_last_not_of('"') - first + 1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt; // no sign left for from_chars to meet
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrum::parse_revision_header;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> revision = parse_revision_header(text);
  check(revision == reference(text));
  check(!parse_revision_header(std::nullopt));
  if (revision) {
    const std::string decimal = std::to_string(*revision);
    for (const std::string& form :
         {decimal, '"' + decimal + '"', "\"\"" + decimal + "\"\"", '+' + decimal}) {
      check(parse_revision_header(form) == revision);
    }
  }
  return 0;
}
