#include "linked_commands/linked_transfers.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "delivery/transfers/direct_browse_relay.hpp"
#include "delivery/transfers/queue_limit_report.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "delivery/transfers/transfer_request.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/transfer.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

// The sender of a linked transfer-family message as the directory holds it, or the
// outcome it ends with.
std::expected<SenderView, LinkCommandOutcome>
verify_linked_sender(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                     std::string_view nick_bytes) {
  const UserDirectory* directory = context.directory();
  const std::optional<std::string> nick = protocol::decode_session_text(origin.utf8(), nick_bytes);
  if (!nick || directory == nullptr) {
    return std::unexpected(LinkCommandOutcome::Dropped);
  }
  auto view = find_linked_user(*directory, *nick, origin.generation);
  if (!view) {
    switch (view.error()) {
    case SenderCheckError::SpellingMismatch:
      return std::unexpected(LinkCommandOutcome::NotExecuted);
    case SenderCheckError::RouteMismatch: {
      // Another running link's user is another server's to speak for; an entry of a
      // link that has since ended is stale.
      const std::vector<NetworkUserView> entries = directory->remote_user_entries(*nick);
      const std::optional<std::int32_t> neighbour =
          context.links && !entries.empty()
              ? context.links->neighbour_of_generation(static_cast<std::uint64_t>(entries.front().link_id))
              : std::nullopt;
      return std::unexpected(neighbour && *neighbour != origin.origin ? LinkCommandOutcome::NotExecuted
                                                                      : LinkCommandOutcome::Dropped);
    }
    default:
      return std::unexpected(LinkCommandOutcome::Dropped);
    }
  }
  SenderView sender;
  sender.location = remote_location_of(*view);
  sender.level = view->level;
  sender.nick = view->name;
  sender.advertised_ipv4 = view->ipv4_address;
  sender.data_port = view->data_port;
  sender.utf8 = origin.utf8();
  sender.link_speed = view->link_speed;
  return sender;
}

// A linked message of one of these families, decoded, with its verified sender.
template <class T>
struct VerifiedMessage {
  SenderView sender;
  T message;
};

// Not as a broadcast; `decoded` is the family decoder's answer.
template <class T>
std::expected<VerifiedMessage<T>, LinkCommandOutcome>
verify_linked_message(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                      const std::optional<protocol::Linked<T>>& decoded) {
  if (origin.route == kLinkRouteBroadcast) {
    return std::unexpected(LinkCommandOutcome::NotExecuted);
  }
  if (!decoded) {
    return std::unexpected(LinkCommandOutcome::Dropped);
  }
  auto sender = verify_linked_sender(context, origin, decoded->origin);
  if (!sender) {
    return std::unexpected(sender.error());
  }
  return VerifiedMessage<T>{std::move(*sender), decoded->message};
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_transfer(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                    const LinkFrame& frame) {
  auto verified = verify_linked_message(context, origin, protocol::decode_linked_transfer_request(frame));
  if (!verified) {
    co_return verified.error();
  }
  const SenderView& sender = verified->sender;
  const protocol::TransferRequest& request = verified->message;
  const bool leech_download =
      sender.level == UserLevel::Leech && request.kind == protocol::TransferKind::Download;
  if (!leech_download && (!protocol::decode_session_text(origin.utf8(), request.nick) ||
                          !protocol::decode_session_text(origin.utf8(), request.filename))) {
    co_return LinkCommandOutcome::Dropped;
  }
  const TransferRelay relay = transfer_relay_of(*context.runtime);
  TransferMessage message = transfer_message_of(request);
  const std::optional<TransferOutcome> outcome =
      co_await deliver_transfer_request(relay, sender, std::move(message));
  co_return outcome ? LinkCommandOutcome::Executed : LinkCommandOutcome::Dropped;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_direct_browse(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                         const LinkFrame& frame) {
  auto verified = verify_linked_message(context, origin, protocol::decode_linked_direct_browse(frame));
  if (!verified) {
    co_return verified.error();
  }
  const TransferRelay relay = transfer_relay_of(*context.runtime);
  (void)co_await relay_direct_browse_of(relay, verified->sender, verified->message);
  co_return LinkCommandOutcome::Executed;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_queue_limit(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame) {
  auto verified = verify_linked_message(context, origin, protocol::decode_linked_queue_limit(frame));
  if (!verified) {
    co_return verified.error();
  }
  const TransferRelay relay = transfer_relay_of(*context.runtime);
  std::string reporter = verified->sender.nick;
  const LinkedQueueLimit handled = co_await handle_linked_queue_limit(
      relay, std::move(reporter), verified->message, origin.utf8());
  co_return handled == LinkedQueueLimit::NotDelivered ? LinkCommandOutcome::Dropped
                                                      : LinkCommandOutcome::Executed;
}

} // namespace kestrum
