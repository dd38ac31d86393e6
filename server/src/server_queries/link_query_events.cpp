#include "server_queries/link_query_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/session/server_ping.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/server_ping_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

boost::asio::awaitable<std::vector<LinkedServerReport>> linked_servers_of(const SessionRuntime& runtime) {
  const std::shared_ptr<LinkQueryService> links = link_query_service(runtime);
  if (!links) {
    co_return std::vector<LinkedServerReport>{};
  }
  co_return co_await links->linked_servers();
}

// One plain 10112 line; none when a name cannot be written in the code page.
std::optional<std::string> link_list_payload(const SessionRuntime& runtime,
                                             const LinkedServerReport& server, bool recent,
                                             bool utf8) {
  std::string first;
  if (recent) {
    first = server.via.empty() ? runtime.server_name : server.via;
  } else if (!server.via_alias.empty()) {
    first = server.via_alias;
  } else if (!server.via.empty()) {
    first = server.via;
  } else {
    first = announced_server_name(runtime);
  }
  const std::string& shown = recent || server.alias.empty() ? server.name : server.alias;
  auto first_bytes = protocol::encode_session_text_strict(utf8, first);
  auto rest = protocol::encode_session_text_strict(
      utf8, " 0 " + shown + " " + std::to_string(server.port) + " 1");
  if (!first_bytes || !rest) {
    return std::nullopt;
  }
  if (!recent && server.via.empty()) {
    *first_bytes = protocol::quote_field(*first_bytes);
  }
  return *first_bytes + *rest;
}

std::string linked_server_line(const SessionRuntime& runtime, const LinkedServerReport& server,
                               bool privileged) {
  std::string name;
  std::string via;
  if (privileged) {
    name = server.name + ":" + std::to_string(server.port);
    via = server.via;
  } else {
    name = server.alias.empty() ? server.name : server.alias;
    via = server.via_alias.empty() ? server.via : server.via_alias;
  }
  std::pair<std::uint32_t, std::uint32_t> counts{0, 0};
  if (const std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
    counts = links->link_share_counts(server.link_id).value_or(counts);
  }
  const LinkedServerLine line{
      .display_name = name,
      .parent_name = via.empty() ? std::nullopt : std::optional<std::string_view>(via),
      .link_id = privileged ? std::optional<std::int32_t>(server.link_id) : std::nullopt,
      .users_first = counts.first,
      .users_second = counts.second};
  // In UTF-8: the caller writes the line in the requester's code page.
  return render_linked_server_line(runtime.language, line, true);
}

} // namespace

bool names_this_server(std::string_view word, std::string_view server_name,
                       std::string_view alias) noexcept {
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  const auto same = [word](std::string_view name) {
    if (name.size() != word.size()) {
      return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (encoding::ascii_lower(name[i]) != encoding::ascii_lower(word[i])) {
        return false;
      }
    }
    return true;
  };
  return same(server_name) || same(alias);
}

boost::asio::awaitable<EventCompletion>
run_linked_server_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                             SessionEvent event) {
  const std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return complete_with_frames(event, {});
  }
  const std::vector<LinkedServerReport> servers = co_await linked_servers_of(runtime);
  SessionReplyBlocks frames;
  if (!requester->route) {
    const bool recent = recent_login(unix_now().value_or(0), requester->snapshot.login_time);
    bool left_out = false;
    for (const LinkedServerReport& server : servers) {
      const std::optional<std::string> payload =
          link_list_payload(runtime, server, recent, event.utf8);
      if (!payload) {
        left_out = true;
        continue;
      }
      auto frame = protocol::encode_frame(protocol::wire(MessageType::LinkedServerList), *payload,
                                          runtime.max_payload);
      if (!frame) {
        co_return drop_reply(event);
      }
      frames.push_back(std::move(*frame));
    }
    if (left_out) {
      DiagnosticLine("KESTRUM_LINKED_SERVER_LIST_DEGRADED encoding").emit();
    }
    auto end = protocol::encode_frame(protocol::wire(MessageType::LinkedServerList), "",
                                      runtime.max_payload);
    if (!end) {
      co_return drop_reply(event);
    }
    frames.push_back(std::move(*end));
    co_return complete_with_frames(event, std::move(frames));
  }
  if (servers.empty()) {
    add_lossy_line(runtime, frames, *requester, query_text(runtime, ProtocolTextKey::NO_LINKED_SERVERS),
                   false);
    co_return complete_with_frames(event, std::move(frames));
  }
  const bool privileged = requester->at_least(UserLevel::Moderator);
  add_lossy_line(runtime, frames, *requester,
                 render_protocol_text(ProtocolTextKey::LINKED_SERVERS_HEADING, runtime.language,
                                      {{"server", privileged ? runtime.server_name
                                                             : announced_server_name(runtime)}}),
                 false);
  for (const LinkedServerReport& server : servers) {
    add_lossy_line(runtime, frames, *requester, linked_server_line(runtime, server, privileged), false);
  }
  add_lossy_line(runtime, frames, *requester,
                 privileged ? render_protocol_text(ProtocolTextKey::TOTAL_LINKED_SERVERS,
                                                   runtime.language,
                                                   {{"total", std::to_string(servers.size())}})
                            : std::string("."),
                 false);
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_ping_all_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return complete_with_frames(event, {});
  }
  requester->route.reset(); // the pings' answers are always 404s
  std::vector<std::string> targets;
  const std::shared_ptr<LinkQueryService> links = link_query_service(runtime);
  if (links) {
    auto [read, found] = co_await links->ping_all_targets();
    if (read) {
      targets = std::move(found);
    }
  }
  if (targets.empty()) {
    SessionReplyBlocks frames;
    add_lossy_line(runtime, frames, *requester, query_text(runtime, ProtocolTextKey::PING_NO_LINK),
                   false);
    co_return complete_with_frames(event, std::move(frames));
  }
  NoticeFields fields(notice_kind_id(NoticeKind::PingAll), 0, runtime.server_name, runtime.server_name);
  (void)operator_notice_privileged_target(
      runtime, protocol::kUserModePing,
      query_text(runtime, ProtocolTextKey::PING_ALL_STARTED_WALLOP), std::move(fields));
  if (!co_await links->send_pings(std::move(targets), ping_clock_ms())) {
    DiagnosticLine("KESTRUM_PING_ALL_DEGRADED route-send").emit();
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion>
run_server_ping_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return complete_with_frames(event, {});
  }
  requester->route.reset();
  const protocol::Frame* frame = event_frame(event);
  const auto ping = frame == nullptr ? protocol::DecodeOutcome<std::string_view>(protocol::NotThisType{})
                                     : protocol::decode_server_ping(*frame);
  if (!ping.is_parsed()) {
    SessionReplyBlocks frames;
    add_lossy_line(runtime, frames, *requester,
                   query_text(runtime, ProtocolTextKey::SHARE_INVALID_ARGUMENTS), requester->quiet());
    co_return complete_with_frames(event, std::move(frames));
  }
  const std::string server = protocol::decode_session_text_lossy(event.utf8, ping.value());
  const std::string text = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  if (names_this_server(server, runtime.server_name, announced_server_name(runtime))) {
    SessionReplyBlocks frames;
    if (auto echo = protocol::encode_server_ping(protocol::encode_session_text(event.utf8, text),
                                                 runtime.max_payload)) {
      frames.push_back(std::move(*echo));
    }
    co_return complete_with_frames(event, std::move(frames));
  }
  if (runtime.ping_relay &&
      co_await runtime.ping_relay->relay_ping(server, requester->name(), text)) {
    co_return complete_with_frames(event, {});
  }
  SessionReplyBlocks frames;
  add_lossy_line(runtime, frames, *requester, query_text(runtime, ProtocolTextKey::SERVER_PING_FAILED),
                 requester->quiet());
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
