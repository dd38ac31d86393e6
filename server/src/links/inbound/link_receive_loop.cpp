#include "links/inbound/link_receive_loop.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "links/backup/vwb_link_carrier.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_io.hpp"
#include "links/inbound/channel_messages.hpp"
#include "links/inbound/inbound_frame_stage.hpp"
#include "links/inbound/peer_sync_completion.hpp"
#include "links/inbound/relay_messages.hpp"
#include "links/inbound/server_stats_messages.hpp"
#include "links/inbound/server_topology_messages.hpp"
#include "links/inbound/sync_section_messages.hpp"
#include "links/inbound/user_order_messages.hpp"
#include "links/inbound/user_state_messages.hpp"
#include "links/link_command_table.hpp"
#include "links/link_event_sinks.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;

namespace {

// The initial sync's own messages: after the sync, passes_gates refuses them but for the
// exceptions it names.
constexpr std::array kSyncFamily = std::to_array<std::uint16_t>({
    wire(MessageType::LinkChannelDefinition),
    wire(MessageType::LinkUserRecordSync),
    wire(MessageType::LinkBanMarker),
    wire(MessageType::LinkBanRow),
    wire(MessageType::LinkRegisteredMarker),
    wire(MessageType::LinkRegisteredRow),
});

bool sync_family(std::uint16_t type) {
  return std::ranges::find(kSyncFamily, type) != kSyncFamily.end();
}

// The types the loop handles itself (handle() and the server quit): none is a command
// of the linked command table, which would never reach its executor.
constexpr std::array kOwnTypes = std::to_array<std::uint16_t>({
    wire(MessageType::LinkRoutedFrame),
    wire(MessageType::LinkCompressedBundle),
    wire(MessageType::ServerStats),
    wire(MessageType::LinkServerPublication),
    wire(MessageType::LinkServerUnlink),
    wire(MessageType::LinkServerAlias),
    wire(MessageType::LinkUserRecordSync),
    wire(MessageType::LinkUserRecord),
    wire(MessageType::LinkNameMessage),
    wire(MessageType::LinkNotice),
    wire(MessageType::ChannelJoin),
    wire(MessageType::ChannelPart),
    wire(MessageType::LinkChannelDefinition),
    wire(MessageType::LinkServerQuit),
    wire(MessageType::LinkRelayedFrame),
    wire(MessageType::LinkWordFrame),
    wire(MessageType::LinkBanMarker),
    wire(MessageType::LinkBanRow),
    wire(MessageType::LinkRegisteredMarker),
    wire(MessageType::LinkRegisteredRow),
    wire(MessageType::BackupLinkHello),
    wire(MessageType::BackupLinkRecord),
    wire(MessageType::BackupLinkDeletion),
    wire(MessageType::BackupLinkCount),
    wire(MessageType::BackupLinkAnnouncement),
    wire(MessageType::BackupLinkRelayRequest),
    wire(MessageType::BackupLinkRelayReply),
});
constexpr bool is_command(std::uint16_t type) {
  return link_command_lane(type).has_value();
}
static_assert(std::ranges::none_of(kOwnTypes, is_command),
              "a type the receive loop handles itself has a row of the linked command table");

// One message under dispatch and, for an envelope, what the registry left to pass on
// once the message is handled.
struct InboundMessage {
  InboundLinkMessage message;
  std::vector<LinkDelivery> forward;
};

class ReceiveLoop {
public:
  ReceiveLoop(LinkInboundStart start, const std::shared_ptr<LinkAdmissionDesk>& desk)
      : ReceiveLoop(std::move(start), desk, taken_budget(desk->runtime())) {}

  asio::awaitable<LinkClose> run() {
    for (;;) {
      std::optional<LinkFrame> next = pending_.take();
      if (!next) {
        LinkReadEnd end = LinkReadEnd::EndOfStream;
        auto read = co_await frames_.next(synced_ ? LinkDeadline::max() : deadline_, &end);
        if (!read) {
          co_return LinkClose::SyncLimit;
        }
        if (!*read) {
          co_return end == LinkReadEnd::EndOfStream ? LinkClose::Ended : LinkClose::ReadFailed;
        }
        if (start_.activity) {
          start_.activity->store(std::chrono::steady_clock::now());
        }
        if ((*read)->payload.view().size() > start_.frame_limit) {
          log_link_frame_discarded((*read)->message_type, "frame-over-max-payload");
          continue;
        }
        next = std::move(**read);
      }
      if (next->message_type == wire(MessageType::LinkCompressedBundle)) {
        pending_.unpack(*next);
        continue;
      }
      // A CP932 link's text reaches the handlers as UTF-8; pure ASCII is left as it is.
      *next = transcode_frame_from_link(std::move(*next), link_dialect_uses_utf8(start_.dialect));
      if (!synced_ && !allowance_.count(next->payload.view().size())) {
        co_return LinkClose::SyncLimit;
      }
      std::optional<InboundMessage> message = place(std::move(*next));
      if (!message) {
        if (ended_) {
          co_return LinkClose::Ended;
        }
        continue;
      }
      if (const std::optional<bool> kept = dispatch_now(*message)) {
        if (!*kept) {
          co_return LinkClose::Ended;
        }
        continue;
      }
      const bool keep = co_await dispatch(*message);
      if (!keep) {
        co_return LinkClose::Ended;
      }
    }
  }

private:
  // The budget of the peer's sync is taken once, at the start; its bytes are at most the
  // read-ahead cap. Without a sink only the cap holds.
  ReceiveLoop(LinkInboundStart start, std::shared_ptr<LinkAdmissionDesk> desk, SyncBudget budget)
      : start_(std::move(start)),
        frames_(*start_.reader, protocol::kWireMaxPayload, start_.big_endian), desk_(std::move(desk)),
        deadline_(std::chrono::steady_clock::now() + start_.sync_time_limit),
        pending_(start_.frame_limit),
        allowance_(budget.unit, std::min(budget.total, kLinkSyncByteCap)),
        sync_(start_.peer_server_id, desk_->runtime().own_server_id().value_or(0), peer_host()) {
    sync_.inbound = start_.inbound;
    sync_.sync_registered = budget.sync_registered;
  }

  static SyncBudget taken_budget(ServerLinkRuntime& runtime) {
    if (const auto& sink = runtime.inbound()) {
      return sink->sync_budget();
    }
    SyncBudget unbounded;
    unbounded.unit = kUnlimitedSyncFrames;
    unbounded.total = kLinkSyncByteCap;
    return unbounded;
  }

  // The host the peer itself is published under by this link, empty when it is not.
  std::string peer_host() {
    return desk_->runtime().with_publications([&](ServerPublicationTable& table) {
      const ServerPublication* peer = table.primary_of(start_.server_name, start_.generation);
      return peer == nullptr ? std::string() : peer->host;
    });
  }

  // The origin of a frame; none when it is not to be handled (ended_ set when the link
  // is no longer current).
  std::optional<InboundMessage> place(LinkFrame frame) {
    auto guard = desk_->runtime().registry().lock();
    if (frame.message_type != wire(MessageType::LinkRoutedFrame)) {
      const LinkSession* session = guard->session(start_.server_name);
      if (session == nullptr || session->generation != start_.generation ||
          session->state == LinkSessionState::Closed) {
        ended_ = true;
        return std::nullopt;
      }
      return InboundMessage{{std::move(frame), false, start_.peer_server_id}, {}};
    }
    auto relayed =
        guard->relay_received_frame(start_.server_name, start_.generation, frame, synced_);
    if (!relayed) {
      if (relayed.error() == LinkRelayCode::StaleSession) {
        ended_ = true;
      } else if (relayed.error() == LinkRelayCode::Dropped) {
        DiagnosticLine("KESTRUM_SERVER_LINK_BROADCAST_DISCARDED")
            .field("root", start_.server_name)
            .field("generation", "LinkGeneration(" + std::to_string(start_.generation) + ")")
            .field("action", "dropped")
            .emit();
      }
      return std::nullopt;
    }
    const protocol::RoutedFrame& routed = relayed->envelope;
    auto inner = make_link_frame(routed.inner.message_type,
                                 protocol::SharedBytes::copy_of(routed.inner.payload.view()));
    if (!inner) {
      return std::nullopt;
    }
    return InboundMessage{{std::move(*inner), true, routed.route}, std::move(relayed->deliveries)};
  }

  // False when the link must end.
  asio::awaitable<bool> dispatch(InboundMessage& placed) {
    InboundLinkMessage& message = placed.message;
    const std::uint16_t type = message.frame.message_type;
    if (type != wire(MessageType::LinkServerPublication) &&
        type != wire(MessageType::LinkServerAlias)) {
      sync_.publications.other_message();
    }
    if (!passes_gates(message)) {
      co_return true;
    }
    const std::optional<LinkCommandLane> lane = link_command_lane(type);
    if (lane == LinkCommandLane::PointsFirst) {
      InboundLinkContext link = context();
      InboundLinkMessage points = message;
      co_await apply_user_state_points(std::move(link), synced_, std::move(points));
    }
    if (!synced_ && lane == LinkCommandLane::SyncCollected) {
      // The pair goes no further as it came: the sync's completion passes on the pairs
      // it took, in a form of its own, after the members they name.
      (void)handle_channel_pair(sync_, message);
      co_return true;
    }
    if (!synced_ && type == wire(MessageType::ChannelJoin)) {
      co_return finish(placed, hold_sync_channel_member(context(), sync_, message, placed.forward));
    }
    if (type == wire(MessageType::LinkServerQuit)) {
      const ServerQuitEnd quit = co_await handle_server_quit(context(), std::move(message));
      if (quit.plan_spent) {
        placed.forward.clear();
      }
      co_return finish(placed, quit.verdict);
    }
    const InboundVerdict verdict =
        lane ? co_await run_command(std::move(message)) : co_await handle(std::move(message));
    co_return finish(placed, verdict);
  }

  // A command of a row that runs in the loop's call (a private message to a user here)
  // runs at once, without the coroutines of dispatch(), once the peer's sync is over:
  // whether the link goes on, or none when the message is to be dispatched. Commands
  // meet none of the gates.
  std::optional<bool> dispatch_now(InboundMessage& placed) {
    InboundLinkMessage& message = placed.message;
    const std::uint16_t type = message.frame.message_type;
    if (!synced_ || link_command_lane(type) != LinkCommandLane::InCall) {
      return std::nullopt;
    }
    const std::shared_ptr<LinkCommandExecutor> executor = command_executor();
    if (!executor) {
      return std::nullopt;
    }
    const std::optional<LinkCommandOutcome> outcome =
        executor->execute_now(command_origin(message), message.frame);
    if (!outcome) {
      return std::nullopt;
    }
    sync_.publications.other_message();
    return finish(placed, command_verdict(type, *outcome));
  }

  // What a command's outcome makes of its message (a rejected one writes its line).
  static InboundVerdict command_verdict(std::uint16_t type, LinkCommandOutcome outcome) {
    switch (outcome) {
    case LinkCommandOutcome::Executed:
      return InboundVerdict::Forward;
    case LinkCommandOutcome::NotExecuted:
      log_link_frame_discarded(type, "rejected");
      return InboundVerdict::Drop;
    case LinkCommandOutcome::Answered:
    case LinkCommandOutcome::Dropped:
      break;
    }
    return InboundVerdict::Drop;
  }

  // Ends one message as its handler said; false when the link must end.
  bool finish(InboundMessage& placed, InboundVerdict verdict) {
    if (verdict == InboundVerdict::EndLink) {
      return false;
    }
    if (verdict == InboundVerdict::Forward && !placed.forward.empty()) {
      auto guard = desk_->runtime().registry().lock();
      for (LinkDelivery& delivery : placed.forward) {
        guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
      }
    }
    return true;
  }

  // The sync family after the sync and the statistics' envelope; false when the message
  // is refused (its line written).
  bool passes_gates(const InboundLinkMessage& message) const {
    const std::uint16_t type = message.frame.message_type;
    if (synced_ && sync_family(type)) {
      const bool direct_8008 =
          type == wire(MessageType::LinkChannelDefinition) &&
          (start_.dialect == LinkDialect::RozuzUdo23 || start_.dialect == LinkDialect::Vantrel);
      if (!message.via_broadcast && !direct_8008) {
        log_link_frame_discarded(type, "initial-sync-family-after-sync");
        return false;
      }
      if (message.via_broadcast && (type == wire(MessageType::LinkBanMarker) ||
                                    type == wire(MessageType::LinkRegisteredMarker))) {
        log_link_sync_discarded(type, "after-initial-sync");
        return false;
      }
      if (message.via_broadcast &&
          (type == wire(MessageType::LinkBanRow) || type == wire(MessageType::LinkRegisteredRow))) {
        return false;
      }
    }
    if (type == wire(MessageType::ServerStats) && !message.via_broadcast) {
      // Statistics travel enveloped, the closing one of a sync included.
      log_link_frame_discarded(type, "214-not-broadcast");
      return false;
    }
    return true;
  }

  InboundLinkContext context() const {
    return InboundLinkContext{desk_,           start_.server_name, start_.generation,
                              start_.peer_server_id, start_.dialect, start_.frame_limit};
  }

  std::shared_ptr<LinkCommandExecutor> command_executor() const {
    const auto& handler = desk_->runtime().command_handler();
    return handler ? handler->executor() : nullptr;
  }

  // The loop re-codes every payload to UTF-8 (normalise), so commands read UTF-8.
  LinkCommandOrigin command_origin(const InboundLinkMessage& message) const {
    return LinkCommandOrigin{message.via_broadcast ? kLinkRouteBroadcast : kLinkRouteAddressed,
                             kLinkTextUtf8, start_.peer_server_id, start_.generation};
  }

  // A linked command: without an executor it counts as handled.
  asio::awaitable<InboundVerdict> run_command(InboundLinkMessage message) {
    std::shared_ptr<LinkCommandExecutor> executor = command_executor();
    if (!executor) {
      co_return InboundVerdict::Forward;
    }
    const std::uint16_t type = message.frame.message_type;
    const LinkCommandOrigin origin = command_origin(message);
    const LinkCommandOutcome outcome = co_await executor->execute(origin, std::move(message.frame));
    co_return command_verdict(type, outcome);
  }

  // The handler of the message's type; a type without one is accepted as it is.
  asio::awaitable<InboundVerdict> handle(InboundLinkMessage message) {
    InboundLinkContext link = context();
    InboundSync* sync = synced_ ? nullptr : &sync_;
    SyncPublications* publications = synced_ ? nullptr : &sync_.publications;
    switch (message.frame.message_type) {
    case wire(MessageType::LinkServerPublication):
      co_return co_await handle_server_publication(std::move(link), publications,
                                                   std::move(message));
    case wire(MessageType::LinkServerAlias):
      co_return co_await handle_server_alias(std::move(link), publications, std::move(message));
    case wire(MessageType::LinkServerUnlink):
      co_return co_await handle_server_unlink(std::move(link), std::move(message));
    case wire(MessageType::LinkRelayedFrame):
      co_return co_await handle_link_relay(std::move(link), std::move(message));
    case wire(MessageType::LinkWordFrame):
      co_return co_await handle_user_relay(std::move(link), std::move(message));
    case wire(MessageType::LinkUserRecordSync):
      co_return co_await handle_user_state(std::move(link), sync, std::move(message));
    case wire(MessageType::LinkUserRecord):
      co_return co_await handle_user_update(std::move(link), synced_, std::move(message));
    case wire(MessageType::LinkNameMessage):
      co_return co_await handle_remote_kick(std::move(link), synced_, std::move(message));
    case wire(MessageType::LinkNotice):
      co_return handle_operator_notice(link, message);
    case wire(MessageType::ChannelJoin):
      co_return handle_channel_member(link, sync, message);
    case wire(MessageType::ChannelPart):
      co_return handle_channel_part(link, synced_, message);
    case wire(MessageType::LinkChannelDefinition):
      co_return co_await handle_channel_definition(std::move(link), sync, std::move(message));
    case wire(MessageType::LinkBanMarker):
    case wire(MessageType::LinkBanRow):
    case wire(MessageType::LinkRegisteredMarker):
    case wire(MessageType::LinkRegisteredRow):
      // After the sync the gate has refused them.
      co_return sync == nullptr ? InboundVerdict::Drop : handle_sync_section(link, *sync, message);
    case wire(MessageType::ServerStats):
      if (synced_) {
        co_return co_await handle_server_stats(std::move(link), false, std::move(message));
      }
      // The peer's own first 214 closes its sync: what it collected is applied.
      if (message.origin != start_.peer_server_id) {
        co_return InboundVerdict::Forward;
      }
      {
        InboundLinkContext completion = context();
        InboundSync collected = std::exchange(sync_, InboundSync(start_.peer_server_id, 0, std::string()));
        const bool completed =
            co_await complete_peer_sync(std::move(completion), deadline_, std::move(collected));
        if (!completed) {
          co_return InboundVerdict::EndLink;
        }
      }
      // The backup hello goes out once the peer's sync is applied.
      {
        auto hello = send_vwb_link_hello(desk_->shared_runtime(), start_.server_name,
                                         start_.generation, start_.peer_server_id);
        co_await std::move(hello);
      }
      synced_ = true;
      co_return co_await handle_server_stats(std::move(link), true, std::move(message));
    default:
      if (is_backup_link_message(message.frame.message_type)) {
        co_return co_await handle_backup_message(std::move(link), std::move(message));
      }
      co_return InboundVerdict::Forward;
    }
  }

  LinkInboundStart start_;
  LinkFrameReader frames_; // reads start_.reader
  std::shared_ptr<LinkAdmissionDesk> desk_;
  LinkDeadline deadline_;
  PendingLinkFrames pending_;
  SyncAllowance allowance_;
  bool synced_ = false;
  bool ended_ = false;
  InboundSync sync_;
};

} // namespace

asio::awaitable<LinkClose> run_link_inbound(LinkInboundStart start) {
  const std::shared_ptr<LinkAdmissionDesk> desk = start.desk.lock();
  if (!desk) {
    co_return LinkClose::Ended;
  }
  ReceiveLoop loop(std::move(start), desk);
  co_return co_await loop.run();
}

} // namespace kestrum
