#include "links/inbound/user_order_messages.hpp"

#include <optional>
#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "links/frames/server_publication.hpp"
#include "links/link_event_sinks.hpp"
#include "protocol/links/link_user_state.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<InboundVerdict> handle_remote_kick(InboundLinkContext link, bool synced,
                                                   InboundLinkMessage message) {
  if (!synced) {
    log_link_frame_discarded(wire(MessageType::LinkNameMessage), "8014-before-sync");
    co_return InboundVerdict::Drop;
  }
  std::optional<std::string> name = decode_link_name_message(message.frame, true);
  if (!name) {
    log_link_frame_discarded(wire(MessageType::LinkNameMessage), "8014-unreadable");
    co_return InboundVerdict::Drop;
  }
  const std::shared_ptr<LinkInboundSink> sink = link.desk->runtime().inbound();
  BlockingPool* pool = sink ? sink->handles().pool : nullptr;
  if (pool == nullptr) {
    log_link_frame_discarded(wire(MessageType::LinkNameMessage), "8014-not-applied");
    co_return InboundVerdict::Drop;
  }
  auto kick = [sink, nick = std::move(*name), origin = message.origin] {
    return sink->kick_remote_user(nick, origin).has_value();
  };
  const bool kicked = co_await pool->run(std::move(kick));
  if (!kicked) {
    log_link_frame_discarded(wire(MessageType::LinkNameMessage), "8014-not-applied");
    co_return InboundVerdict::Drop;
  }
  co_return InboundVerdict::Forward;
}

InboundVerdict handle_operator_notice(const InboundLinkContext& link,
                                      const InboundLinkMessage& message) {
  auto guard = link.desk->runtime().registry().lock();
  (void)guard->route_received_frame(link.server_name, link.generation, message.frame);
  return InboundVerdict::Forward;
}

asio::awaitable<void> apply_user_state_points(InboundLinkContext link, bool synced,
                                              InboundLinkMessage message) {
  const bool odd_dialect =
      link.dialect == LinkDialect::Kestrum || link.dialect == LinkDialect::Vantrel;
  if (!synced || !message.via_broadcast || !odd_dialect) {
    co_return;
  }
  std::optional<protocol::UserStateTail> points =
      protocol::decode_user_state_tail(message.frame, true, link.dialect);
  const std::shared_ptr<LinkInboundSink> sink = link.desk->runtime().inbound();
  if (!points || !sink) {
    co_return;
  }
  LinkedPointChange change{.origin_link = static_cast<std::int64_t>(link.generation),
                           .server = message.origin,
                           .nick = std::move(points->name),
                           .balance = points->tail,
                           .kind = points->extra ? LinkedPointChange::kDelta : 0,
                           .delta = points->extra.value_or(0)};
  co_await sink->apply_point_change(std::move(change));
}

} // namespace kestrum
