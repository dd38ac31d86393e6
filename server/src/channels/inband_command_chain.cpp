/*
 * Rewrites an invite alias to its command word, and offers '>' lines to four command groups in
 * turn. The groups share one context built from the runtime, the slot and the request, and the
 * first one that returns a completion ends the search.
 */
#include "channels/inband_command_chain.hpp"

#include "channels/inband/inband_context.hpp"
#include "encoding/space_words.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

std::string apply_invite_alias(std::string_view line, bool utf8, std::string_view alias) {
  if (alias.empty() || line.empty() || line.front() != '>') {
    return std::string(line);
  }
  const std::string_view after = line.substr(1);
  const std::string_view word = encoding::first_word(after);
  const std::optional<std::string> decoded = protocol::decode_session_text(utf8, word);
  if (!decoded ||
      encoding::unicode_lowercase(*decoded) != encoding::unicode_lowercase(alias)) {
    return std::string(line);
  }
  std::string rewritten = ">invite";
  // The space is put back separately: with alias "inv", ">INV bob" becomes ">invite bob". When the
  // split yields nothing, the result is the bare ">invite".
  if (const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(after)) {
    rewritten.push_back(' ');
    rewritten.append(parts->rest);
  }
  return rewritten;
}

boost::asio::awaitable<std::optional<EventCompletion>>
offer_inband_command(const SessionRuntime& runtime, HandlerSlotScope* slot,
                     InbandCommandRequest& request) {
  if (request.command_line.empty() || request.command_line.front() != '>') {
    co_return std::nullopt;
  }
  InbandContext context{runtime, slot, request};
  if (auto ran = co_await offer_channel_shortcut(context)) {
    co_return ran;
  }
  if (auto ran = co_await offer_admin_command(context)) {
    co_return ran;
  }
  if (auto ran = co_await offer_server_command(context)) {
    co_return ran;
  }
  // This group has to stay last because it also takes unknown words, which would hide any group
  // placed after it.
  co_return co_await offer_channel_command(context);
}

} // namespace kestrum
