#include "links/registry/link_connection_helpers.hpp"

#include "encoding/ascii_case.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

LinkDialect choose_link_dialect(bool known, LinkDialect dialect,
                                std::string_view software) noexcept {
  if (known) {
    return dialect;
  }
  constexpr std::string_view kPrefix = "vantrel";
  if (software.size() < kPrefix.size()) {
    return LinkDialect::RozuzUdo23;
  }
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (encoding::ascii_lower(software[i]) != kPrefix[i]) {
      return LinkDialect::RozuzUdo23;
    }
  }
  return LinkDialect::Vantrel;
}

std::optional<std::string> render_link_refusal_notice(std::uint8_t reason,
                                                      ProtocolLanguage language,
                                                      std::string_view value) {
  using Key = ProtocolTextKey;
  switch (reason) {
  case 0:
    return render_protocol_text(Key::LINKBADVERSION, language, {{"version", value}});
  case 1:
    return std::string(lookup_protocol_text(Key::LINKMAXSERVERS, language).text());
  case 2:
    return std::string(lookup_protocol_text(Key::LINKNOLIST, language).text());
  case 3:
    return std::string(lookup_protocol_text(Key::LINKNOLINK, language).text());
  case 4:
    return std::string(lookup_protocol_text(Key::LINKINVHANDLE, language).text());
  case 6:
    return render_protocol_text(Key::LINKINVCONSOLE2, language, {{"console", value}});
  default:
    return std::nullopt;
  }
}

} // namespace kestrum
