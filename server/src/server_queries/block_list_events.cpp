#include "server_queries/block_list_events.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/login_auth.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_request.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "server_queries/server_query_replies.hpp"
#include "shares/blocklist/filename_block_list.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// The request's own text, echoed as the list's end frame of `type`.
void add_echo_end(const SessionRuntime& runtime, SessionReplyBlocks& frames,
                  const SessionEvent& event, MessageType type) {
  const std::string echo = protocol::encode_session_text(
      event.utf8, protocol::decode_session_text_lossy(event.utf8, event_payload(event)));
  if (auto end = protocol::encode_frame(protocol::wire(type), echo, runtime.max_payload)) {
    frames.push_back(std::move(*end));
  }
}

std::string items_listed(const SessionRuntime& runtime, std::size_t total) {
  return render_protocol_text(ProtocolTextKey::ITEMS_LISTED, runtime.language,
                              {{"total", std::to_string(total)}});
}

// The outcome of one edit of the filename block list, as the pool job reports it: the
// rules after it when it changed the list.
struct BlockListEdit {
  bool ok = true;
  FilenameBlockListError error;
  std::optional<std::vector<std::string>> changed;
};

boost::asio::awaitable<std::optional<BlockListEdit>>
edit_on_pool(const SessionRuntime& runtime, std::string rule, bool add) {
  if (!runtime.login_authority) {
    co_return std::nullopt;
  }
  auto job = [list = runtime.filename_blocklist, rule = std::move(rule),
              add]() -> std::expected<BlockListEdit, AccountStoreError> {
    auto edited = add ? list->edit_from_command(rule) : list->remove_from_command(rule);
    if (!edited) {
      return BlockListEdit{false, edited.error(), std::nullopt};
    }
    BlockListEdit done;
    if (*edited) {
      if (auto snapshot = list->snapshot()) {
        done.changed = std::move(snapshot->rules);
      }
    }
    return done;
  };
  auto done = co_await runtime.login_authority->run_blocking(std::move(job));
  if (!done) {
    co_return std::nullopt;
  }
  co_return *done;
}

boost::asio::awaitable<void> edit_filename_rule(const SessionRuntime& runtime, std::string rule,
                                                bool add) {
  const std::string_view verb = add ? "add" : "remove";
  const std::optional<BlockListEdit> edit = co_await edit_on_pool(runtime, std::move(rule), add);
  if (!edit) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED " + std::string(verb))
        .field("error", "blocking work is unavailable")
        .emit();
    co_return;
  }
  if (edit->ok) {
    // A link carries no removal of one rule: the linked servers take the list whole.
    if (edit->changed) {
      co_await broadcast_block_list_to_links(runtime, std::move(*edit->changed));
    }
    co_return;
  }
  if (edit->error.kind == FilenameBlockListError::Kind::InvalidRule) {
    co_return;
  }
  if (add && edit->error.kind == FilenameBlockListError::Kind::RuleTooShort) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_REJECTED add single-character-rule").emit();
    co_return;
  }
  DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED " + std::string(verb))
      .field("error", error_text(edit->error))
      .emit();
}

SessionReplyBlocks filename_rule_list(const SessionRuntime& runtime, const QueryRequester& requester) {
  std::vector<std::string> rules;
  if (auto snapshot = runtime.filename_blocklist->snapshot()) {
    rules = std::move(snapshot->rules);
  }
  SessionReplyBlocks frames;
  if (requester.route) {
    for (const std::string& rule : rules) {
      add_lossy_line(runtime, frames, requester,
                     render_protocol_text(ProtocolTextKey::BLOCKED_LIST_ROW, runtime.language,
                                          {{"rule", rule}}),
                     false);
    }
    add_lossy_line(runtime, frames, requester, items_listed(runtime, rules.size()), false);
    return frames;
  }
  for (const std::string& rule : rules) {
    const auto encoded = protocol::encode_session_text_strict(requester.utf8, rule + " ");
    if (!encoded) {
      continue;
    }
    if (auto frame = protocol::encode_frame(protocol::wire(MessageType::FilenameBlockList), *encoded,
                                            runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  if (auto end = protocol::encode_frame(protocol::wire(MessageType::FilenameBlockList), "",
                                        runtime.max_payload)) {
    frames.push_back(std::move(*end));
  }
  return frames;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_allowed_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::EmptyAnswer);
  if (!requester) {
    co_return requester.error();
  }
  SessionReplyBlocks frames;
  if (requester->route) {
    add_lossy_line(runtime, frames, *requester, ".", false);
  } else {
    add_echo_end(runtime, frames, event, MessageType::AllowedList);
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_client_blocklist_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                           SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::EmptyAnswer);
  if (!requester) {
    co_return requester.error();
  }
  std::vector<ClientBlockRule> rules;
  if (auto settings = co_await load_runtime_settings_on_pool(runtime)) {
    rules = std::move(settings->client_block_rules);
  }
  SessionReplyBlocks frames;
  std::size_t listed = 0;
  for (const ClientBlockRule& rule : rules) {
    if (!rule.enabled) {
      continue;
    }
    const auto encoded = protocol::encode_session_text_strict(event.utf8, rule.pattern);
    auto line = encoded ? encode_notice_frame(runtime.max_payload, requester->route, *encoded, event.utf8)
                        : std::nullopt;
    if (!line) {
      DiagnosticLine("KESTRUM_CLIENT_BLOCKLIST_DEGRADED list-row").emit();
      continue;
    }
    frames.push_back(std::move(*line));
    ++listed;
  }
  if (!requester->route) {
    add_echo_end(runtime, frames, event, MessageType::ClientBlockList);
  } else {
    add_lossy_line(runtime, frames, *requester, listed == 0 ? std::string(".") : items_listed(runtime, listed),
                   false);
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_filename_blocklist_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                             SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::EmptyAnswer);
  if (!requester) {
    co_return requester.error();
  }
  if (!runtime.filename_blocklist) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED command runtime-unavailable").emit();
    co_return complete_with_frames(event, {});
  }
  const protocol::Frame* frame = event_frame(event);
  const std::optional<protocol::FilenameBlockRequest> request =
      frame == nullptr ? std::nullopt : protocol::decode_filename_block_request(*frame);
  if (!request) {
    co_return complete_with_frames(event, {});
  }
  if (request->message_type == protocol::wire(MessageType::FilenameBlockList)) {
    co_return complete_with_frames(event, filename_rule_list(runtime, *requester));
  }
  const bool add = request->message_type == protocol::wire(MessageType::FilenameBlockAdd);
  std::string rule = protocol::decode_session_text_lossy(event.utf8, request->payload);
  if (rule.empty()) {
    co_return complete_with_frames(event,
                                   wrong_argument_count_frames(runtime.language, runtime.max_payload,
                                                               requester->quiet(), requester->route,
                                                               event.utf8));
  }
  co_await edit_filename_rule(runtime, std::move(rule), add);
  co_return complete_with_frames(event, {});
}

} // namespace kestrum
