#include "server_queries/server_list_events.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "server_queries/server_query_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// "--", each line (in the requester's code page), "--" as 404s; empty when one cannot be
// framed.
SessionReplyBlocks version_frames(const SessionRuntime& runtime,
                                  std::span<const std::string_view> code_page_lines) {
  auto block = protocol::encode_dashed_error_block(code_page_lines, runtime.max_payload);
  return block ? std::move(*block) : SessionReplyBlocks{};
}

boost::asio::awaitable<SessionReplyBlocks>
linked_version_frames(const SessionRuntime& runtime, const std::string& wanted, bool privileged,
                      bool utf8, bool& found) {
  found = false;
  const std::shared_ptr<LinkQueryService> links = link_query_service(runtime);
  if (!links) {
    co_return SessionReplyBlocks{};
  }
  for (const LinkedServerReport& server : co_await links->linked_servers()) {
    if (server.name != wanted && server.alias != wanted) {
      continue;
    }
    found = true;
    const std::string& shown = privileged || server.alias.empty() ? server.name : server.alias;
    const auto line = protocol::encode_session_text_strict(utf8, "Server " + shown);
    const auto version = protocol::encode_session_text_strict(utf8, server.version);
    if (!line || !version) {
      co_return SessionReplyBlocks{};
    }
    const std::array<std::string_view, 2> lines{*line, *version};
    co_return version_frames(runtime, lines);
  }
  co_return SessionReplyBlocks{};
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_server_version_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                         SessionEvent event) {
  const std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return complete_with_frames(event, {});
  }
  const std::string_view own_version = server_version_string();
  SessionReplyBlocks frames = version_frames(runtime, std::span(&own_version, 1));
  const std::string wanted =
      encoding::ascii_lowercase(protocol::decode_session_text_lossy(event.utf8, event_payload(event)));
  if (!wanted.empty()) {
    bool found = false;
    SessionReplyBlocks linked = co_await linked_version_frames(
        runtime, wanted, requester->at_least(UserLevel::Moderator), event.utf8, found);
    if (found) {
      frames = std::move(linked);
    }
  }
  if (frames.empty()) {
    DiagnosticLine("KESTRUM_SERVER_VERSION_DEGRADED response").emit();
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_server_console_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                              SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  std::vector<std::pair<std::string, std::string>> servers{
      {runtime.server_name, runtime.console_username.read()}};
  if (const std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
    for (auto& pair : co_await links->linked_server_pairs()) {
      servers.push_back(std::move(pair));
    }
  }
  SessionReplyBlocks frames;
  std::size_t listed = 0;
  for (const auto& [server, console] : servers) {
    const std::string line =
        requester->route ? console + "  \t" + server : server + " " + console;
    listed += add_strict_line(runtime, frames, *requester, line, false) ? 1 : 0;
  }
  if (listed < servers.size()) {
    DiagnosticLine("KESTRUM_SERVER_CONSOLE_LIST_DEGRADED encoding").emit();
  }
  if (requester->route) {
    add_lossy_line(runtime, frames, *requester,
                   render_protocol_text(ProtocolTextKey::ITEMS_LISTED, runtime.language,
                                        {{"total", std::to_string(listed)}}),
                   false);
  } else {
    const std::string echo = protocol::encode_session_text(
        event.utf8, protocol::decode_session_text_lossy(event.utf8, event_payload(event)));
    auto end = protocol::encode_frame(protocol::wire(protocol::MessageType::ServerConsoleList), echo,
                                      runtime.max_payload);
    if (!end) {
      co_return drop_reply(event);
    }
    frames.push_back(std::move(*end));
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_link_routes_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  std::vector<std::string> lines{runtime.server_name + "  \t" + announced_server_name(runtime)};
  if (runtime.user_directory) {
    for (const LinkRoute& route : runtime.user_directory->link_routes_sorted()) {
      lines.push_back(route.first_text + "  \t" + route.second_text);
    }
  }
  SessionReplyBlocks frames;
  std::size_t listed = 0;
  for (const std::string& line : lines) {
    listed += add_strict_line(runtime, frames, *requester, line, false) ? 1 : 0;
  }
  if (listed < lines.size()) {
    DiagnosticLine("KESTRUM_LINK_ROUTES_DEGRADED encoding").emit();
  }
  add_lossy_line(runtime, frames, *requester,
                 render_protocol_text(ProtocolTextKey::ITEMS_LISTED, runtime.language,
                                      {{"total", std::to_string(listed)}}),
                 false);
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
