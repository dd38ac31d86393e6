// Fuzzes the search query parser with arbitrary payloads. Checks, for every accepted
// query:
//   - there is at least one FilenameContains clause;
//   - each slot clause appears at most once, and Bitrate24Freq16000 never stands beside
//     a Bitrate, Frequency or Duration clause;
//   - values are within their ranges and texts are UTF-8 without U+FFFD;
//   - the share decoder gives the same result for a message of type 200.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/search_query.hpp"
#include "protocol/shares/share.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;

bool is_slot(SearchClauseKind kind) {
  return kind >= SearchClauseKind::MaxResults && kind <= SearchClauseKind::Duration;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_search_query(payload);

  const Frame frame{wire(MessageType::Search), SharedBytes::copy_of(payload)};
  const auto decoded = decode_share_request(frame);
  check(decoded.has_value() == parsed.has_value());
  if (!parsed) {
    check(decoded.error() == parsed.error());
    check(parsed.error() != ShareDecodeError::NotThisType &&
          parsed.error() != ShareDecodeError::InvalidNumber);
    return 0;
  }
  const auto* search = std::get_if<ShareMessage::Search>(&decoded->value);
  check(search != nullptr && search->clauses == *parsed);

  std::array<int, 14> seen{};
  for (const SearchClause& clause : *parsed) {
    const auto index = static_cast<std::size_t>(clause.kind);
    check(index < seen.size());
    ++seen[index];
    if (is_slot(clause.kind))
      check(seen[index] == 1);
    check(clause.value <=
          (clause.kind == SearchClauseKind::Size ? 9223372036854775807ULL : 2147483647ULL));
    check(kestrum::encoding::is_valid_utf8(clause.text));
    check(clause.text.find("\xEF\xBF\xBD") == std::string_view::npos);
  }
  check(seen[static_cast<std::size_t>(SearchClauseKind::FilenameContains)] >= 1);
  if (seen[static_cast<std::size_t>(SearchClauseKind::Bitrate24Freq16000)] > 0) {
    check(seen[static_cast<std::size_t>(SearchClauseKind::Bitrate24Freq16000)] == 1);
    check(seen[static_cast<std::size_t>(SearchClauseKind::Bitrate)] == 0);
    check(seen[static_cast<std::size_t>(SearchClauseKind::Frequency)] == 0);
    check(seen[static_cast<std::size_t>(SearchClauseKind::Duration)] == 0);
  }
  return 0;
}
