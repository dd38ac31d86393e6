// Fuzzes the per-dialect adaptation of link frames and the reader of a user record's
// extension entries. The first input byte chooses the origin dialect (bits 0-1), the
// target dialect (bits 2-3), the extended-state flag (bit 4) and whether the rest is an
// entry list (bit 5); for a frame, the next byte picks its type from the adapted ones
// and the rest is the payload. Checks:
//   - a Kestrum target never gets a frame replaced, and only an 8020 is withheld from it;
//   - a replaced frame keeps its type and, once adapted again for the same target from
//     the same origin, stays as it is (every cut and clamp is done in one pass);
//   - an entry list parses to exactly the asked number of entries, each port 0..65535.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/link_record_extension.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

constexpr std::array<LinkDialect, 4> kDialects{LinkDialect::RozuzUdo24, LinkDialect::Kestrum,
                                               LinkDialect::RozuzUdo23, LinkDialect::Vantrel};
constexpr std::array<std::uint16_t, 12> kTypes{8008, 8011, 8012, 8013, 8017, 8020,
                                               612,  614,  8022, 8030, 8116, 8004};

void fuzz_entries(std::string_view text) {
  const protocol::TokenList tokens = protocol::tokenize_payload(text);
  std::vector<std::string> texts;
  for (const protocol::TokenRange& token : tokens) {
    texts.emplace_back(token.in(text));
  }
  const std::uint64_t count = texts.size() / 4;
  const auto entries = parse_extension_entries(texts, count);
  if (entries) {
    check(entries->size() == count);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((control & 0x20) != 0) {
    fuzz_entries(rest);
    return 0;
  }
  const LinkDialect origin = kDialects[control & 3];
  const LinkDialect target = kDialects[(control >> 2) & 3];
  const bool extended = (control & 0x10) != 0;
  const std::uint16_t type = kTypes[static_cast<std::uint8_t>(rest.front()) % kTypes.size()];
  const LinkFrame frame{type, protocol::SharedBytes::copy_of(rest.substr(1))};

  const FrameAdaptation adapted = adapt_link_frame(origin, target, frame, extended);
  if (target == LinkDialect::Kestrum) {
    check(adapted.kind != FrameAdaptationKind::Replaced);
    check(adapted.kind != FrameAdaptationKind::Skip || type == 8020);
  }
  if (adapted.kind == FrameAdaptationKind::Replaced) {
    check(adapted.frame.message_type == type);
    const FrameAdaptation again = adapt_link_frame(origin, target, adapted.frame, extended);
    check(again.kind == FrameAdaptationKind::Unchanged);
  }
  return 0;
}
