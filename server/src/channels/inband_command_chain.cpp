#include "channels/inband_command_chain.hpp"

#include "encoding/unicode_case.hpp"
#include "protocol/session_text.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

std::string apply_invite_alias(std::string_view line, bool utf8, std::string_view alias) {
  if (alias.empty() || line.empty() || line.front() != '>') {
    return std::string(line);
  }
  const std::string_view after = line.substr(1);
  const std::size_t space = after.find(' ');
  const std::string_view word = after.substr(0, space);
  const std::optional<std::string> decoded = protocol::decode_session_text(utf8, word);
  if (!decoded ||
      encoding::unicode_lowercase(*decoded) != encoding::unicode_lowercase(alias)) {
    return std::string(line);
  }
  std::string rewritten = ">invite";
  if (space != std::string_view::npos) {
    rewritten.append(after.substr(space));
  }
  return rewritten;
}

boost::asio::awaitable<std::optional<EventCompletion>>
offer_inband_command(const SessionRuntime& /*runtime*/, HandlerSlotScope* /*slot*/,
                     InbandCommandRequest& /*request*/) {
  co_return std::nullopt;
}

} // namespace kestrum
