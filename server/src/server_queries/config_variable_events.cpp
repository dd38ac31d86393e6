#include "server_queries/config_variable_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/config_variable_store.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/server_ping_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The relayed text: the route's channel (or "1"), one space, the words joined by spaces.
std::string relayed_text(const QueryRequester& requester, const std::vector<std::string>& words,
                         std::size_t first) {
  std::string text = "1";
  if (requester.route) {
    if (const auto* channel = std::get_if<ChannelNoticeTarget>(&*requester.route)) {
      text = channel->channel;
    }
  }
  for (std::size_t i = first; i < words.size(); ++i) {
    text += ' ';
    text += words[i];
  }
  return text;
}

boost::asio::awaitable<SessionReplyBlocks>
variable_reply(const SessionRuntime& runtime, const QueryRequester& requester,
               std::vector<std::string> words) {
  SessionReplyBlocks frames;
  ConfigVariableStore* store = runtime.config_variables.get();
  if (store == nullptr) {
    co_return frames;
  }
  if (words.empty()) {
    const auto variables = co_await store->list_variables();
    const NoticeReplyContext reply{runtime.max_payload, requester.utf8, requester.quiet(),
                                   requester.route};
    co_return build_variable_list_frames(reply, variables);
  }
  std::string name = encoding::ascii_lowercase(words[0]);
  if (words.size() == 1) {
    const std::optional<std::string> value = co_await store->read_variable(name);
    if (!value) {
      add_lossy_line(runtime, frames, requester,
                     query_text(runtime, ProtocolTextKey::BAD_CONFIG_VARIABLE), requester.quiet());
    } else {
      (void)add_strict_line(runtime, frames, requester, name + " = " + *value, requester.quiet());
    }
    co_return frames;
  }
  if (!requester.at_least(UserLevel::Elite)) {
    co_return permission_denied_reply(runtime, requester);
  }
  const std::string value = words[1];
  if (!co_await store->change_variable(name, value, requester.name())) {
    add_lossy_line(runtime, frames, requester,
                   query_text(runtime, ProtocolTextKey::INVALID_CONFIG_VALUE), requester.quiet());
    co_return frames;
  }
  const std::string notice =
      render_variable_changed_notice(runtime.language, requester.name(), name, value);
  operator_notice_config_variable(runtime, notice,
                                  NoticeFields(notice_kind_id(NoticeKind::ConfigChange), 1, requester.name(), name));
  co_return frames;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_config_variable_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                          SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  std::string text = protocol::decode_session_text_lossy(event.utf8, event_payload(event));
  if (const std::size_t equals = text.find('='); equals != std::string::npos) {
    text[equals] = ' ';
  }
  SessionReplyBlocks frames = co_await variable_reply(runtime, *requester, split_unicode_words(text));
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_remote_config_variable_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                 SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  const std::vector<std::string> words =
      split_unicode_words(protocol::decode_session_text_lossy(event.utf8, event_payload(event)));
  if (words.empty()) {
    co_return complete_with_frames(event, {});
  }
  const bool to_all = event.kind() == SessionEventKind::RemoteConfigVariableAll;
  const auto text =
      protocol::encode_session_text_strict(event.utf8, relayed_text(*requester, words, to_all ? 0 : 1));
  if (!text) {
    co_return complete_with_frames(event, {});
  }
  if (to_all) {
    if (runtime.ping_relay) {
      co_await runtime.ping_relay->broadcast_config_command(requester->name(), *text, event.utf8);
    }
    co_return complete_with_frames(event, {});
  }
  if (runtime.ping_relay && co_await runtime.ping_relay->relay_config_command(
                                words[0], requester->name(), *text, event.utf8)) {
    co_return complete_with_frames(event, {});
  }
  SessionReplyBlocks frames;
  add_lossy_line(runtime, frames, *requester,
                 render_protocol_text(ProtocolTextKey::OFFLINE_SERVER, runtime.language,
                                      {{"target", words[0]}}),
                 false);
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
