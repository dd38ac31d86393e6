#pragma once

// A refusal text that every recipient can take: fitting_error_text gives a rendered
// refusal text only when it fits one 404 in both code pages (CP932 and UTF-8), so code
// that sends it to sessions of either code page never has to shorten it. Pure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/frames/shared_bytes.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// The refusal text for a reason code (UTF-8), or none for a code without one.
using RefusalTextRenderer = std::function<std::optional<std::string>(std::uint8_t reason)>;

// The text `render` gives for `reason`, when it fits one 404 under `max_payload` both
// written lossily in CP932 and in UTF-8; none otherwise.
[[nodiscard]] std::optional<std::string>
fitting_error_text(const RefusalTextRenderer& render, std::size_t max_payload, std::uint8_t reason);

} // namespace kestrum
