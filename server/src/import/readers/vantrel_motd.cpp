#include "import/readers/vantrel_motd.hpp"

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

} // namespace kestrum
