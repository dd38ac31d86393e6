#include "linked_commands/linked_config_command.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "linked_commands/linked_command_readers.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/config_variable_store.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::string_view kUpdater = "remote-config";

std::string fixed_line(const SessionRuntime& runtime, ProtocolTextKey key) {
  return runtime.server_name + ' ' + render_protocol_text(key, runtime.language, {});
}

boost::asio::awaitable<std::vector<std::string>> reply_lines(const SessionRuntime& runtime,
                                                             const NetworkUserView& actor,
                                                             const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  ConfigVariableStore* store = runtime.config_variables.get();
  if (store == nullptr) {
    co_return lines;
  }
  if (words.size() == 1) {
    const std::vector<std::pair<std::string, std::string>> variables = co_await store->list_variables();
    for (const auto& [name, value] : variables) {
      lines.push_back(runtime.server_name + ' ' + name + " = " + value);
    }
    co_return lines;
  }
  std::string name = encoding::ascii_lowercase(words[1]);
  if (words.size() == 2) {
    const std::optional<std::string> value = co_await store->read_variable(name);
    lines.push_back(value ? runtime.server_name + ' ' + name + " = " + *value
                          : fixed_line(runtime, ProtocolTextKey::BAD_CONFIG_VARIABLE));
    co_return lines;
  }
  if (!at_least(actor.level, UserLevel::Elite)) {
    lines.push_back(fixed_line(runtime, ProtocolTextKey::ACCESS_DENIED));
    co_return lines;
  }
  const std::string value = words[2];
  const bool changed = co_await store->change_variable(name, value, std::string(kUpdater));
  if (!changed) {
    lines.push_back(fixed_line(runtime, ProtocolTextKey::INVALID_CONFIG_VALUE));
    co_return lines;
  }
  const std::string notice = render_variable_changed_notice(runtime.language, actor.name, name, value);
  NoticeFields fields(notice_kind_id(NoticeKind::ConfigChange), 1, actor.name, name);
  fields.fields.emplace_back(notice_field_id(NoticeField::Value), value);
  operator_notice_config_variable(runtime, notice, std::move(fields));
  lines.push_back(render_variable_changed_notice(runtime.language, runtime.server_name, name, value));
  co_return lines;
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_config_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame) {
  const std::string_view payload = frame.payload.view();
  const std::optional<NamedSender> actor = sender_named_by(context.directory(), origin, payload);
  const std::optional<std::string> arguments =
      actor ? read_linked_config_arguments(origin.utf8(), payload.substr(actor->rest_offset))
            : std::nullopt;
  if (!arguments) {
    co_return LinkCommandOutcome::Answered;
  }
  const std::vector<std::string> words = split_unicode_words(*arguments);
  if (words.empty()) {
    co_return LinkCommandOutcome::Answered;
  }
  const std::vector<std::string> lines = co_await reply_lines(*context.runtime, actor->view, words);
  for (const std::string& line : lines) {
    auto reply = protocol::encode_session_text_strict(origin.utf8(), actor->view.name + ' ' + words[0] + ' ' + line);
    if (!reply || !context.links) {
      continue;
    }
    std::optional<LinkFrame> message = make_link_frame(
        wire(MessageType::LinkRemoteConfigReply), protocol::SharedBytes::freeze(std::move(*reply)));
    if (message) {
      (void)context.links->send_to_origin(origin.origin, origin.generation, std::move(*message));
    }
  }
  co_return LinkCommandOutcome::Answered;
}

} // namespace kestrum
