#include "linked_commands/link_command_executor.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "commands/cloak_change.hpp"
#include "commands/linked_ban_commands.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/link_relayed_frame.hpp"
#include "delivery/broadcasts/linked_broadcasts.hpp"
#include "delivery/msgserv/msgserv_operations.hpp"
#include "linked_commands/link_command_routing.hpp"
#include "linked_commands/linked_account_row.hpp"
#include "linked_commands/linked_block_list.hpp"
#include "linked_commands/linked_browse_request.hpp"
#include "linked_commands/linked_channel_commands.hpp"
#include "linked_commands/linked_channel_roles.hpp"
#include "linked_commands/linked_command_readers.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "linked_commands/linked_config_command.hpp"
#include "linked_commands/linked_operator_commands.hpp"
#include "linked_commands/linked_ping_all.hpp"
#include "linked_commands/linked_search_request.hpp"
#include "linked_commands/linked_search_results.hpp"
#include "linked_commands/linked_small_updates.hpp"
#include "linked_commands/linked_transfers.hpp"
#include "linked_commands/linked_user_messages.hpp"
#include "linked_commands/registered_account_follow_up.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/message_type.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The event a refused sender of `type` is logged under; empty: none.
std::string_view refused_sender_event(std::uint16_t type) {
  switch (type) {
  case 613:
  case 625:
    return "KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED";
  case 627:
  case 628:
  case 652:
  case 10203:
    return "KESTRUM_LINK_PRIVILEGED_BROADCAST_DROPPED";
  default:
    return {};
  }
}

// 10203 "sender mode-text": the mode text, the raw bytes after the first space, applied to
// the sender's own entry; a payload without a space is NotExecuted.
LinkCommandOutcome linked_user_mode(const LinkedCommandContext& context, const PrivilegedSender& sender,
                                    const LinkFrame& frame) {
  const std::optional<std::string_view> mode = read_linked_user_mode(frame.payload.view());
  UserDirectory* directory = context.runtime->user_directory.get();
  if (!mode) {
    return LinkCommandOutcome::NotExecuted;
  }
  const bool applied =
      directory != nullptr && directory->apply_remote_user_mode(sender.view.name, sender.view.link_id,
                                                                sender.view.link_slot, *mode) == 1;
  return applied ? LinkCommandOutcome::Executed : LinkCommandOutcome::Dropped;
}

// 652 "sender state": the cloak of the sender's own entry; a payload that is no text in
// the link's encoding is Dropped, one without a space after a first part NotExecuted.
LinkCommandOutcome linked_cloak(const LinkedCommandContext& context, const PrivilegedSender& sender,
                                const LinkCommandOrigin& origin, const LinkFrame& frame) {
  const std::expected<std::string, LinkCommandOutcome> text =
      read_linked_cloak(origin.utf8(), frame.payload.view());
  if (!text) {
    return text.error();
  }
  (void)apply_linked_cloak_change(*context.runtime, *text, sender.view.link_id, sender.view.link_slot);
  return LinkCommandOutcome::Executed;
}

LinkCommandOutcome check_privileged(const LinkedCommandContext& context,
                                    const LinkCommandOrigin& origin, const LinkFrame& frame) {
  const auto sender = resolve_link_command_sender(context.directory(), origin, frame);
  if (sender) {
    if (frame.message_type == 627 || frame.message_type == 628) {
      return linked_privileged_command(*context.runtime, frame, origin.utf8())
                 ? LinkCommandOutcome::Executed
                 : LinkCommandOutcome::Dropped;
    }
    if (frame.message_type == wire(MessageType::UserModeRequest)) {
      return linked_user_mode(context, *sender, frame);
    }
    return linked_cloak(context, *sender, origin, frame);
  }
  const std::uint16_t type = frame.message_type;
  if (const std::string_view event = refused_sender_event(type); !event.empty()) {
    DiagnosticLine(event)
        .field("error_id", sender_check_word(sender.error()))
        .field("message_type", type)
        .field("origin", origin.origin)
        .field("generation", origin.generation)
        .emit();
  }
  const LinkCommandOutcome outcome = sender_check_outcome(sender.error());
  if (type == 701) {
    return LinkCommandOutcome::Executed;
  }
  if (type == 753) {
    return LinkCommandOutcome::Dropped;
  }
  return outcome;
}

// 10502-10504: the change of the author's offline messages, made here too.
boost::asio::awaitable<LinkCommandOutcome> run_linked_msgserv(const LinkedCommandContext& context,
                                                              const LinkCommandOrigin& origin,
                                                              const LinkFrame& frame) {
  std::optional<LinkCommandAuthor> author =
      resolve_link_command_author(context.directory(), origin, frame.payload.view());
  if (!author) {
    co_return LinkCommandOutcome::NotExecuted;
  }
  co_await apply_linked_msgserv(*context.runtime, static_cast<MsgServKind>(frame.message_type),
                                std::move(author->name), std::move(author->rest));
  co_return LinkCommandOutcome::Executed;
}

boost::asio::awaitable<LinkCommandOutcome> run_family(const LinkedCommandContext& context,
                                                      LinkCommandFamily family,
                                                      const LinkCommandOrigin& origin,
                                                      const LinkFrame& frame) {
  using F = LinkCommandFamily;
  switch (family) {
  case F::PrivateMessage:
    co_return co_await run_linked_private_message(context, origin, frame);
  case F::UserMessage:
    co_return co_await run_linked_user_message(context, origin, frame);
  case F::ServerPing:
    co_return co_await run_linked_server_ping(context, origin, frame);
  case F::ConfigVariable:
    co_return co_await run_linked_config_command(context, origin, frame);
  case F::PingAll:
    co_return co_await run_linked_ping_all(context, origin, frame);
  case F::Transfer:
    co_return co_await run_linked_transfer(context, origin, frame);
  case F::DirectBrowse:
    co_return co_await run_linked_direct_browse(context, origin, frame);
  case F::QueueLimit:
    co_return co_await run_linked_queue_limit(context, origin, frame);
  case F::Search:
    co_return co_await run_linked_search_request(context, origin, frame);
  case F::Browse:
    co_return co_await run_linked_browse_request(context, origin, frame);
  case F::ShareResults:
    co_return co_await run_linked_search_answer(context, origin, frame);
  case F::Privileged:
    if (auto ran = co_await run_linked_operator_command(context, origin, frame)) {
      co_return *ran;
    }
    co_return check_privileged(context, origin, frame);
  case F::Channel:
    co_return co_await run_linked_channel_command(context, origin, frame);
  case F::ChannelState:
    co_return co_await run_linked_channel_role(context, origin, frame);
  case F::BlockList:
    co_return co_await run_linked_block_list(context, origin, frame);
  case F::MsgServ:
    co_return co_await run_linked_msgserv(context, origin, frame);
  case F::DataPort:
    co_return run_linked_data_port(context, origin, frame);
  case F::AccountRow:
    co_return co_await run_linked_account_row(context, origin, frame);
  case F::StateUpdate:
    co_return run_linked_state_update(context, origin, frame);
  case F::ChannelText:
    co_return run_linked_channel_broadcast(context, origin, frame);
  case F::TimedNote:
    co_return run_linked_timed_note(context, origin, frame);
  case F::ServerBans:
    co_return co_await apply_linked_ban(*context.runtime, frame.message_type,
                                        std::string(frame.payload.view()))
        ? LinkCommandOutcome::Executed
        : LinkCommandOutcome::Dropped;
  case F::None:
    // run_link_command ends a route without a family before it gets here.
    break;
  }
  co_return LinkCommandOutcome::NotExecuted;
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_link_command(std::shared_ptr<const LinkedCommandContext> context, LinkCommandOrigin origin,
                 LinkFrame frame) {
  const LinkCommandRoute route = route_link_command(frame.message_type, origin);
  if (route.family == LinkCommandFamily::None) {
    if (!route.event.empty()) {
      DiagnosticLine(route.event).field("error_id", route.error_id).emit();
    }
    co_return route.outcome;
  }
  if (!context || !context->runtime) {
    co_return LinkCommandOutcome::NotExecuted;
  }
  co_return co_await run_family(*context, route.family, origin, frame);
}

boost::asio::awaitable<void>
deliver_relayed_user_message(std::shared_ptr<const LinkedCommandContext> context,
                             LinkCommandOrigin origin, LinkFrame frame) {
  if (!context || !context->runtime || frame.message_type != wire(MessageType::LinkWordFrame)) {
    co_return;
  }
  const auto decoded = protocol::decode_word_frame(frame, protocol::kWireMaxPayload);
  if (!decoded.is_parsed()) {
    DiagnosticLine("KESTRUM_SERVER_LINK_FRAME_DISCARDED")
        .field("code", wire(MessageType::LinkWordFrame))
        .field("error_id", "8100-unreadable")
        .emit();
    co_return;
  }
  const SessionRuntime& runtime = *context->runtime;
  LinkRelayedFrame relayed{
      LinkSource{LegacyServerHandle{origin.origin}, LinkGeneration{origin.generation}},
      std::string(decoded.value().word),
      context->egress(),
      decoded.value().inner,
      origin.utf8(),
      runtime.private_message_byte_limit->load(),
      runtime.guild_lookups,
  };
  (void)co_await deliver_link_relayed_frame(std::move(relayed));
}

boost::asio::awaitable<LinkCommandOutcome> LinkedCommandExecutor::execute(LinkCommandOrigin origin,
                                                                          LinkFrame frame) {
  co_return co_await run_link_command(context_, origin, std::move(frame));
}

std::optional<LinkCommandOutcome> LinkedCommandExecutor::execute_now(const LinkCommandOrigin& origin,
                                                                     const LinkFrame& frame) {
  if (!context_ || !context_->runtime ||
      route_link_command(frame.message_type, origin).family != LinkCommandFamily::PrivateMessage) {
    return std::nullopt;
  }
  return run_linked_private_message_now(*context_, origin, frame);
}

boost::asio::awaitable<void> LinkedCommandExecutor::deliver_relayed(LinkCommandOrigin origin,
                                                                    LinkFrame frame) {
  co_await deliver_relayed_user_message(context_, origin, std::move(frame));
}

boost::asio::awaitable<bool>
LinkedCommandExecutor::merge_synced_account(LinkedAccountRecord record,
                                            LinkedAccountExtras extras) {
  auto applying =
      apply_registered_account_deletion(context_->runtime, context_->links, std::move(record),
                                        std::move(extras), RecoveryEmailAction{}, true);
  const RegisteredAccountFollowUp done = co_await std::move(applying);
  co_return done.kind != RegisteredAccountFollowUp::Kind::Failed;
}

} // namespace kestrum
