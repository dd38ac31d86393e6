#include "channels/registry/channel_log_lines.hpp"

#include <fmt/format.h>

#include "texts/local_time_text.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::string flatten_line_breaks(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return flat;
}

std::string channel_log_line(ChannelLogEvent event, std::string_view speaker,
                             std::string_view text, std::chrono::local_seconds at,
                             ProtocolLanguage language) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::hh_mm_ss time{at - day};
  std::string line = fmt::format("[{:02}:{:02}:{:02}]", time.hours().count(),
                                 time.minutes().count(), time.seconds().count());
  switch (event) {
  case ChannelLogEvent::Joined:
  case ChannelLogEvent::Left:
    line += ' ';
    line += render_protocol_text(event == ChannelLogEvent::Joined
                                     ? ProtocolTextKey::CHANNEL_LOG_JOINED
                                     : ProtocolTextKey::CHANNEL_LOG_PARTED,
                                 language, {{"speaker", speaker}});
    break;
  case ChannelLogEvent::Message:
    line += "   ";
    line += speaker;
    line += " : ";
    line += flatten_line_breaks(text);
    break;
  }
  return line;
}

std::chrono::local_seconds channel_log_local_time(std::chrono::sys_seconds now) {
  std::chrono::seconds shift{0};
  if (const std::optional<UtcOffset> offset = local_utc_offset_at(now.time_since_epoch().count())) {
    shift = std::chrono::hours(offset->hours) + std::chrono::minutes(offset->minutes) +
            std::chrono::seconds(offset->seconds);
    if (offset->negative) {
      shift = -shift;
    }
  }
  return std::chrono::local_seconds{now.time_since_epoch() + shift};
}

} // namespace kestrum
