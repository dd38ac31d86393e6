#pragma once

// Line breaks of texts sent to clients: whatever an administrator typed (CR LF, a lone
// CR or a lone LF), clients get CR LF.

#include <string>
#include <string_view>

namespace kestrum {

// CR LF pairs and lone CRs and LFs each become one CR LF.
[[nodiscard]] std::string crlf_line_ends(std::string_view body);

} // namespace kestrum
