#include "commands/who_was_event.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/payload_request.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kAccountClientText = "n/a";

// The IPv4 address as the who-was reply shows it: the first octet is the lowest byte.
std::uint64_t who_was_address(const Ipv4Octets& octets) noexcept {
  return static_cast<std::uint64_t>(octets[0]) | (static_cast<std::uint64_t>(octets[1]) << 8) |
         (static_cast<std::uint64_t>(octets[2]) << 16) |
         (static_cast<std::uint64_t>(octets[3]) << 24);
}

// Who asks, and how the reply is written for it. A service pseudo-user answers as
// itself: asked through one, the reply's fields are its line, not a 10121 (a channel's
// route keeps the 10121, its error texts alone going to the channel).
struct WhoWasAsker {
  const SessionRuntime& runtime;
  bool privileged = false;
  bool utf8 = false;
  std::optional<NoticeTarget> service;

  [[nodiscard]] std::string own_server() const {
    std::string shown = privileged ? std::string() : announced_server_name(runtime);
    return shown.empty() ? runtime.server_name : shown;
  }
  [[nodiscard]] std::optional<protocol::SharedBytes>
  frame(std::string_view name, std::uint64_t address, std::string_view server, std::uint64_t time,
        std::string_view client) const {
    return encode_who_was_reply_frame(runtime.max_payload, name, privileged ? address : 0, server,
                                      time, client, utf8, service);
  }
};

std::optional<protocol::SharedBytes> linked_user_frame(const WhoWasAsker& asker,
                                                       const NetworkUserView& entry) {
  const std::optional<LinkRoute> route = asker.runtime.user_directory->route_for_link(entry.link_slot);
  if (!route) {
    return std::nullopt;
  }
  const std::string& server = asker.privileged ? route->first_text : route->shown_name();
  return asker.frame(entry.name, entry.ipv4_address, server, entry.login_time, entry.client);
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>>
account_frame(const WhoWasAsker& asker, const std::string& name) {
  if (!asker.runtime.login_authority) {
    co_return std::nullopt;
  }
  const auto account = co_await asker.runtime.login_authority->lookup_who_was(name);
  if (!account) {
    DiagnosticLine("KESTRUM_WHO_WAS_DEGRADED account-lookup").emit();
    co_return std::nullopt;
  }
  if (!*account) {
    co_return std::nullopt;
  }
  const AccountSummary& summary = **account;
  co_return asker.frame(summary.username, summary.last_ipv4, asker.own_server(), summary.last_seen,
                        kAccountClientText);
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_who_was_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  const protocol::Frame* frame = event_frame(event);
  if (!requester || frame == nullptr) {
    co_return complete_with_frames(event, {});
  }
  const bool quiet = requester->identity.error_notice_off;
  const std::optional<NoticeTarget> route = notice_route(event);
  const auto word = protocol::decode_who_was_request(*frame);
  std::optional<std::string> name;
  if (word.is_parsed()) {
    name = protocol::decode_session_text(event.utf8, word.value());
  }
  if (!name) {
    co_return complete_with_frames(event, wrong_argument_count_frames(runtime.language,
                                                                      runtime.max_payload, quiet,
                                                                      route, event.utf8));
  }
  std::optional<NoticeTarget> service;
  if (route && std::holds_alternative<ServiceNoticeTarget>(*route)) {
    service = route;
  }
  const WhoWasAsker asker{runtime, is_moderator_or_above(requester->identity.level), event.utf8,
                          std::move(service)};
  const std::string key = nick_key(*name);
  const bool hidden =
      !asker.privileged && runtime.registry->ignore_list_contains(key, requester->identity.name);

  std::optional<protocol::SharedBytes> answer;
  bool looked_further = true;
  if (const std::optional<UserProfile> profile = runtime.registry->user_profile_by_username(key);
      profile && !hidden) {
    looked_further = false;
    const std::uint64_t address = profile->ipv4_address ? who_was_address(*profile->ipv4_address) : 0;
    answer = asker.frame(profile->name, address, asker.own_server(), profile->login_time,
                         profile->client);
  }
  if (looked_further) {
    std::optional<NetworkUserView> remote;
    if (runtime.user_directory) {
      remote = runtime.user_directory->lookup_network_user_location(*name);
    }
    if (remote && !hidden) {
      answer = linked_user_frame(asker, *remote);
    } else {
      answer = co_await account_frame(asker, *name);
    }
  }
  if (answer) {
    co_return complete_with_frames(event, {std::move(*answer)});
  }
  SessionReplyBlocks offline;
  if (const std::optional<std::string> text = render_user_not_currently_online(runtime.language, event.utf8)) {
    offline = build_notice_frames(runtime.max_payload, quiet, route, *text, event.utf8);
  }
  co_return complete_with_frames(event, std::move(offline));
}

} // namespace kestrum
