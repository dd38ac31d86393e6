#include "linked_commands/linked_ping_all.hpp"

#include <optional>
#include <string>
#include <utility>

#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/links/link_ping.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

boost::asio::awaitable<LinkCommandOutcome> tell_requester(const LinkedCommandContext& context,
                                                          const LinkCommandOrigin& origin,
                                                          const protocol::PingAllPair& requester,
                                                          const std::string& host,
                                                          std::uint32_t elapsed) {
  const std::optional<std::string> name = protocol::decode_session_text(origin.utf8(), requester.first);
  const std::optional<std::string> channel = protocol::decode_session_text(origin.utf8(), requester.second);
  const UserEgress egress = context.egress();
  std::optional<ResolvedUser> user = name && channel ? resolve_user_location(egress, *name) : std::nullopt;
  if (!user) {
    co_return LinkCommandOutcome::Dropped;
  }
  const SessionRuntime& runtime = *context.runtime;
  const bool utf8 = user->text_encoding != 0;
  LinkFrame pong =
      channel->empty()
          ? LinkFrame{wire(MessageType::ErrorMessage),
                      protocol::SharedBytes::freeze(
                          render_pong_private(runtime.language, host, elapsed, utf8))}
          : LinkFrame{
                wire(MessageType::ChannelPublic),
                protocol::encode_session_bytes(
                    render_channel_server_pong(runtime.language, *channel, host, elapsed), utf8)};
  const EgressOutcome delivered =
      co_await deliver_frames_to_location(egress, std::move(user->user.location), std::move(pong));
  co_return delivered == EgressOutcome::Local || delivered == EgressOutcome::Linked
      ? LinkCommandOutcome::Answered
      : LinkCommandOutcome::Dropped;
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_ping_all(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                    const LinkFrame& frame) {
  const auto decoded = protocol::decode_link_ping(frame);
  if (!decoded.is_parsed()) {
    co_return LinkCommandOutcome::Dropped;
  }
  const protocol::LinkPing& ping = decoded.value();
  const std::optional<std::int32_t> own = context.links ? context.links->own_server_id() : std::nullopt;
  if (!own) {
    co_return LinkCommandOutcome::Dropped;
  }
  if (ping.server_id == origin.origin) {
    const bool sent = context.links->send_to_origin(origin.origin, origin.generation, frame);
    co_return sent ? LinkCommandOutcome::Answered : LinkCommandOutcome::Dropped;
  }
  if (ping.server_id != *own) {
    co_return LinkCommandOutcome::Dropped;
  }
  if (!ping.pingall && context.links->echo_arrived(ping.number)) {
    co_return LinkCommandOutcome::Answered; // awaited by a sender, told to nobody
  }
  const auto elapsed = static_cast<std::int32_t>(ping_clock_ms() - ping.number);
  const UserDirectory* directory = context.directory();
  const std::optional<LinkRoute> route =
      directory == nullptr ? std::nullopt : directory->route_for_link(origin.origin);
  if (ping.number == 0 || elapsed < 0 || !route) {
    co_return LinkCommandOutcome::Dropped;
  }
  const std::string& host = route->first_text;
  const auto elapsed_ms = static_cast<std::uint32_t>(elapsed);
  if (ping.pingall) {
    co_return co_await tell_requester(context, origin, *ping.pingall, host, elapsed_ms);
  }
  const SessionRuntime& runtime = *context.runtime;
  NoticeFields fields(notice_kind_id(NoticeKind::PingReply), 0, "", host);
  fields.fields.emplace_back(notice_field_id(NoticeField::Elapsed), std::to_string(elapsed_ms));
  const bool told = operator_notice_privileged_target(
      runtime, protocol::kUserModePing, render_pong_wallop(runtime.language, host, elapsed_ms),
      std::move(fields));
  co_return told ? LinkCommandOutcome::Answered : LinkCommandOutcome::Dropped;
}

} // namespace kestrum
