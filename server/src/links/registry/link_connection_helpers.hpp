#pragma once

// Small helpers of the link connection code: the dialect of a new link, and the texts
// that tell operators why a peer refused a link. (Host and port texts split with
// split_host_port, persistence/links/linked_server_values.hpp; frames are read with a time
// limit by read_link_frame_within, links/frames/link_frame_io.hpp.) Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_dialect.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// A known dialect stays; otherwise a peer whose software text begins with "vantrel"
// (ASCII case folded) is Vantrel, every other peer RozuzUdo23.
[[nodiscard]] LinkDialect choose_link_dialect(bool known, LinkDialect dialect,
                                              std::string_view software) noexcept;

// Why a peer refused our link login (reasons 0 to 6 of its reply): the operator text in
// `language`, `value` filling the version (reason 0) or console name (reason 6). None
// for reason 5, which has no text, and for any reason above 6.
[[nodiscard]] std::optional<std::string> render_link_refusal_notice(std::uint8_t reason,
                                                                    ProtocolLanguage language,
                                                                    std::string_view value);

} // namespace kestrum
