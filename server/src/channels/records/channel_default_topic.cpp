/*
 * Renders the catalogue's dynamic-channel topic in the requested language, with the channel name
 * filled in for its placeholder.
 */
#include "channels/records/channel_default_topic.hpp"

#include "texts/protocol_text.hpp"

namespace kestrum {

std::string default_channel_topic(ProtocolLanguage language, std::string_view channel_name) {
  return render_protocol_text(ProtocolTextKey::DYNAMIC_CHANNEL_TOPIC, language,
                              {{"channel_name", channel_name}});
}

} // namespace kestrum
