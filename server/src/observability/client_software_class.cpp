/*
 * Sorts a client-software text into a family by lower-casing it, mapping it to printable ASCII,
 * trimming spaces and comparing the opening word. Because mapping comes before trimming, leading
 * tabs and non-ASCII characters fall away too: a tab followed by "NapChan 2" becomes "napchan 2"
 * and is Napchan.
 */
#include "observability/client_software_class.hpp"

#include "encoding/ascii_case.hpp"

namespace kestrum {

std::string map_to_printable_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0U) {
      length = 4;
    } else if (lead >= 0xE0U) {
      length = 3;
    } else if (lead >= 0xC0U) {
      length = 2;
    }
    // A character is its lead byte and the continuation bytes that follow it.
    std::size_t taken = 1;
    // Stops at the first byte that is not a continuation, so a truncated sequence never swallows
    // the next character: C3 A9 gives one space, while C3 41 gives a space and then "A".
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0U) == 0x80U) {
      ++taken;
    }
    out.push_back(length == 1 && lead >= 0x20U && lead <= 0x7EU ? static_cast<char>(lead) : ' ');
    i += taken;
  }
  return out;
}

ClientSoftwareClass classify_client_software(std::string_view client) {
  const std::string mapped = map_to_printable_ascii(encoding::ascii_lowercase(client));
  const std::size_t first = mapped.find_first_not_of(' ');
  if (first == std::string::npos) {
    return ClientSoftwareClass::Other;
  }
  const std::size_t last = mapped.find_last_not_of(' ');
  const std::string_view trimmed = std::string_view(mapped).substr(first, last - first + 1);
  if (trimmed.size() < 7) {
    return ClientSoftwareClass::Other;
  }
  if (trimmed.starts_with("napchan")) {
    return ClientSoftwareClass::Napchan;
  }
  if (trimmed.starts_with("tessilo")) {
    return ClientSoftwareClass::Tessilo;
  }
  return ClientSoftwareClass::Other;
}

} // namespace kestrum
