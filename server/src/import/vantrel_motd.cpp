/*
 * Decodes the MOTD file, naming the line and reason of a decoding fault, and finds the first
 * decoded line too long to send.
 */
#include "import/vantrel_motd.hpp"

#include <algorithm>

#include "encoding/cp932.hpp"
#include "encoding/cp932_crlf_text.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::expected<std::string, MotdLineFault> read_vantrel_motd(std::string_view bytes) {
  auto text = encoding::decode_cp932_crlf_text(bytes);
  if (text) {
    return std::move(*text);
  }
  using TextErrorKind = encoding::Cp932TextError::Kind;
  // Set from string literals only, so the view in the fault stays valid after this call.
  std::string_view reason;
  switch (text.error().kind) {
  case TextErrorKind::InvalidCp932:
    reason = "is not CP932";
    break;
  case TextErrorKind::BareLineFeed:
    reason = "has LF without CR";
    break;
  case TextErrorKind::StrayCarriageReturn:
    reason = "has CR without LF";
    break;
  case TextErrorKind::Nul:
    reason = "has a NUL character";
    break;
  }
  return std::unexpected(MotdLineFault{text.error().line, reason});
}

// A hiragana letter, for example, takes 2 bytes in CP932 and 3 in UTF-8, so it counts as 3.
std::optional<std::size_t> sent_text_length(std::string_view line) {
  std::optional<std::size_t> length;
  if (encoding::is_valid_utf8(line)) {
    length = line.size();
  }
  if (const auto cp932 = encoding::encode_cp932(line)) {
    length = std::max(length.value_or(0), cp932->size());
  }
  return length;
}

std::optional<OverlongMotdLine> first_overlong_motd_line(std::string_view text, std::size_t limit) {
  std::uint64_t number = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Comment lines are counted too, so the number matches the file.
    ++number;
    if (lf != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with(';')) {
      continue;
    }
    // A line exactly at the limit fits; one without a length is passed over.
    if (const auto length = sent_text_length(line); length && *length > limit) {
      return OverlongMotdLine{number, *length};
    }
  }
  return std::nullopt;
}

} // namespace kestrum
