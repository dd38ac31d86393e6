#pragma once

// Per-recipient notice frames: code that fans one notice out to many sessions, whose
// code pages (CP932 or UTF-8) and languages may differ, builds each recipient's frame
// with one of these builders and skips recipients for which it gives nothing. A
// builder never shortens: a payload over the limit gives no frame.
//
//   ServiceNoticeFrame     text already in the recipient's code page -> 205 from a
//                          service, 403 in a channel, or 404 for the error marker
//   ServiceTextNoticeFrame UTF-8 text, written lossily ("?") -> as above, never 404
//   ServerChannelLineFrame UTF-8 line, written strictly -> 403 from "Server"
//   fitting_error_text     a rendered refusal text that fits one 404 in both code
//                          pages, or nothing
//
// Builders hold copies of their context, no state of their own, and are pure apart
// from the one report line of ServerChannelLineFrame; they run on the caller's task.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/shared_bytes.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// The target description of a service notice: a service pseudo-user, a channel, or
// the error marker, which asks for a plain error message (404) instead.
struct ErrorNoticeMarker {
  friend bool operator==(const ErrorNoticeMarker&, const ErrorNoticeMarker&) = default;
};
using ServiceNoticeTargetDescription = std::variant<ErrorNoticeMarker, NoticeTarget>;

struct ServiceNoticeFrame {
  std::size_t max_payload = 0;
  ServiceNoticeTargetDescription target;
  bool utf8 = false; // the recipient's code page

  // `encoded`: the notice text in the recipient's code page.
  [[nodiscard]] std::optional<protocol::SharedBytes> operator()(std::string encoded) const;
};

struct ServiceTextNoticeFrame {
  bool utf8 = false; // the recipient's code page
  std::size_t max_payload = 0;
  NoticeTarget target;

  [[nodiscard]] std::optional<protocol::SharedBytes> operator()(std::string_view text) const;
};

struct ServerChannelLineFrame {
  bool utf8 = false; // the recipient's code page
  std::size_t max_payload = 0;
  std::string channel; // UTF-8

  // None when the line or the channel name has no form in the recipient's code page, or
  // the frame does not fit. A line that cannot be written is reported as
  // "KESTRUM_CHANNEL_TEXT_DEGRADED error_id=line-encoding" (once per recipient); a
  // channel name that cannot be written is not.
  [[nodiscard]] std::optional<protocol::SharedBytes> operator()(std::string line) const;
};

// The refusal text for a reason code (UTF-8), or none for a code without one.
using RefusalTextRenderer = std::function<std::optional<std::string>(std::uint8_t reason)>;

// The text `render` gives for `reason`, when it fits one 404 under `max_payload` both
// written lossily in CP932 and in UTF-8; none otherwise.
[[nodiscard]] std::optional<std::string>
fitting_error_text(const RefusalTextRenderer& render, std::size_t max_payload, std::uint8_t reason);

} // namespace kestrum
