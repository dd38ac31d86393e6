/*
 * Judges one chat line against the sender's flood state and, when the line brings on a new muzzle,
 * tells everyone concerned. handle_chat_flood takes the verdict from the session registry first; a
 * new muzzle then runs through three steps in order: the notice to the operators here, the same
 * text relayed to the links, and a resync of the user's record. The flood state lives in the
 * registry, so nothing is kept here between lines.
 */
#include "commands/chat_flood.hpp"

#include <chrono>
#include <utility>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/privileged_notice.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kFloodNoticeLabel = "KESTRUM_CHAT_FLOOD_DEGRADED";

// The linked servers read the user's record again (its muzzle changed).
void resync_user(const SessionRuntime& runtime, std::string_view name) {
  // The shared_ptr keeps the hook alive through the call; with no hook there is nothing to tell.
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    hook->sync_user(name);
  }
}

// The notice for the operators here; its text goes to the links as well.
std::string tell_operators(const SessionRuntime& runtime, const ChatFloodLine& line) {
  std::string text = render_chat_flood_notice(runtime.language, line.channel_name,
                                              announced_server_name(runtime), line.user_name);
  NoticeFields fields(notice_kind_id(NoticeKind::Flood), 0, runtime.server_name, line.user_name);
  // The flood's channel travels in the reason field.
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), line.channel_name);
  (void)operator_notice_subscribers(runtime, protocol::kUserModeFlood, text, kFloodNoticeLabel,
                                    std::move(fields));
  return text;
}

} // namespace

std::vector<protocol::SharedBytes>
muzzled_reply(const SessionRuntime& runtime, bool quiet, const std::optional<NoticeTarget>& route,
              bool utf8) {
  return build_notice_frames(runtime.max_payload, quiet, route,
                             render_cannot_talk(runtime.language, utf8), utf8);
}

boost::asio::awaitable<ChatFloodResult> handle_chat_flood(const SessionRuntime& runtime,
                                                          ChatFloodLine line) {
  // Without a registry there is no flood state to judge by, so the line goes on.
  if (!runtime.registry) {
    co_return ChatFloodResult{};
  }
  SessionRegistry& registry = *runtime.registry;
  const auto now = std::chrono::steady_clock::now();
  // Asked before check_flood, which can start a new muzzle for this same line, and with the same
  // `now`, so both judge one instant.
  const bool muzzle_ran_out = registry.flood_muzzle_expired(line.session, now);
  const FloodVerdict verdict =
      registry.check_flood(line.session, line.channel_key, line.text, runtime.chat_flood.read(), now);
  // Does not depend on the verdict, so the resync also goes out when the line is then refused.
  if (muzzle_ran_out) {
    resync_user(runtime, line.user_name);
  }
  switch (verdict) {
  case FloodVerdict::NotFlooding:
    co_return ChatFloodResult{};
  case FloodVerdict::StillMuzzled:
    co_return ChatFloodResult{ChatFloodResult::Kind::Muzzled,
                              muzzled_reply(runtime, line.silent, line.route, line.utf8)};
  case FloodVerdict::NewlyMuzzled:
    break;
  }
  std::string notice = tell_operators(runtime, line);
  auto relay = broadcast_flooder_to_links(runtime, std::move(notice), line.user_name);
  // An Asio awaitable is move-only and starts when awaited, so the resync below runs after the
  // relay has ended. `line` is held by value, so its name is still there after the suspension.
  co_await std::move(relay);
  resync_user(runtime, line.user_name);
  co_return ChatFloodResult{ChatFloodResult::Kind::NewlyMuzzled, {}};
}

} // namespace kestrum
