#include "linked_commands/link_command_executor.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "commands/cloak_change.hpp"
#include "commands/linked_ban_commands.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/broadcasts/linked_broadcasts.hpp"
#include "delivery/messages/link_relayed_frame.hpp"
#include "delivery/msgserv/msgserv_operations.hpp"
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
#include "linked_commands/linked_sender_gate.hpp"
#include "linked_commands/linked_small_updates.hpp"
#include "linked_commands/linked_transfers.hpp"
#include "linked_commands/linked_user_messages.hpp"
#include "linked_commands/registered_account_follow_up.hpp"
#include "links/link_command_table.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/links/link_envelope.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

using F = LinkCommandFamily;
using Outcome = LinkCommandOutcome;

// The operation of a family, and its form that ends in the call.
using FamilyRun = boost::asio::awaitable<Outcome>(const LinkedCommandContext& context,
                                                  const LinkCommandOrigin& origin,
                                                  const LinkFrame& frame);
using FamilyNow = std::optional<Outcome>(const LinkedCommandContext& context,
                                         const LinkCommandOrigin& origin, const LinkFrame& frame);
// The operation of a family whose row checks the sender: it acts for the sender passed.
using SenderRun = boost::asio::awaitable<Outcome>(const LinkedCommandContext& context,
                                                  const LinkCommandOrigin& origin,
                                                  const LinkFrame& frame,
                                                  const PrivilegedSender& sender);

// An operation that ends without waiting, as a FamilyRun or a SenderRun.
template <auto kRun>
boost::asio::awaitable<Outcome> at_once(const LinkedCommandContext& context,
                                        const LinkCommandOrigin& origin, const LinkFrame& frame) {
  co_return kRun(context, origin, frame);
}
template <auto kRun>
boost::asio::awaitable<Outcome> at_once_for(const LinkedCommandContext& context,
                                            const LinkCommandOrigin& origin,
                                            const LinkFrame& frame,
                                            const PrivilegedSender& sender) {
  co_return kRun(context, origin, frame, sender);
}

// "sender mode-text": the mode text, the raw bytes after the first space, applied to the
// sender's own entry; a payload without a space is NotExecuted.
Outcome linked_user_mode(const LinkedCommandContext& context, const LinkCommandOrigin& /*origin*/,
                         const LinkFrame& frame, const PrivilegedSender& sender) {
  const std::optional<std::string_view> mode = read_linked_user_mode(frame.payload.view());
  UserDirectory* directory = context.runtime->user_directory.get();
  if (!mode) {
    return Outcome::NotExecuted;
  }
  const bool applied =
      directory != nullptr && directory->apply_remote_user_mode(sender.view.name, sender.view.link_id,
                                                                sender.view.link_slot, *mode) == 1;
  return applied ? Outcome::Executed : Outcome::Dropped;
}

// "sender state": the cloak of the sender's own entry; a payload that is no text in the
// link's encoding is Dropped, one without a space after a first part NotExecuted.
Outcome linked_cloak(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                     const LinkFrame& frame, const PrivilegedSender& sender) {
  const std::expected<std::string, Outcome> text =
      read_linked_cloak(origin.utf8(), frame.payload.view());
  if (!text) {
    return text.error();
  }
  (void)apply_linked_cloak_change(*context.runtime, *text, sender.view.link_id, sender.view.link_slot);
  return Outcome::Executed;
}

// A wallop or an announcement, delivered here.
Outcome linked_broadcast(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                         const LinkFrame& frame, const PrivilegedSender& /*sender*/) {
  return linked_privileged_command(*context.runtime, frame, origin.utf8()) ? Outcome::Executed
                                                                            : Outcome::Dropped;
}

// The change of the author's offline messages, made here too.
boost::asio::awaitable<Outcome> run_linked_msgserv(const LinkedCommandContext& context,
                                                   const LinkCommandOrigin& origin,
                                                   const LinkFrame& frame) {
  std::optional<LinkCommandAuthor> author =
      resolve_link_command_author(context.directory(), origin, frame.payload.view());
  const std::optional<MsgServKind> kind = msgserv_kind_of(frame.message_type);
  if (!author || !kind) {
    co_return Outcome::NotExecuted;
  }
  co_await apply_linked_msgserv(*context.runtime, *kind, std::move(author->name),
                                std::move(author->rest));
  co_return Outcome::Executed;
}

boost::asio::awaitable<Outcome> run_linked_server_ban(const LinkedCommandContext& context,
                                                      const LinkCommandOrigin& /*origin*/,
                                                      const LinkFrame& frame) {
  co_return co_await apply_linked_ban(*context.runtime, frame.message_type,
                                      std::string(frame.payload.view()))
      ? Outcome::Executed
      : Outcome::Dropped;
}

// The operation of each family: the key of its row of the linked command table
// (links/link_command_table.hpp); with the sender its row's gate passed for a row that
// names a sender level, and with its form that ends in the call for a row of that lane.
struct FamilyOperation {
  // The family and its function are needed: a line without its function does not compile.
  constexpr FamilyOperation(F bound_family, FamilyRun* bound_run) noexcept
      : family(bound_family), run(bound_run) {}
  constexpr FamilyOperation(F bound_family, FamilyRun* bound_run, FamilyNow* bound_now) noexcept
      : family(bound_family), run(bound_run), now(bound_now), ends_in_call(true) {}
  constexpr FamilyOperation(F bound_family, SenderRun* bound_run) noexcept
      : family(bound_family), for_sender(bound_run), takes_sender(true) {}
  F family;
  FamilyRun* run = nullptr;
  FamilyNow* now = nullptr;
  SenderRun* for_sender = nullptr;
  // Whether `now` and `for_sender` are bound (a function's address is not compared at
  // compile time).
  bool ends_in_call = false;
  bool takes_sender = false;
};

constexpr FamilyOperation kFamilyOperations[] = {
    {F::Channel, run_linked_channel_command},
    {F::ChannelState, run_linked_channel_role},
    {F::ServerBans, run_linked_server_ban},
    {F::ConfigVariable, run_linked_config_command},
    {F::AccountRow, run_linked_account_row},
    {F::Transfer, run_linked_transfer},
    {F::QueueLimit, run_linked_queue_limit},
    {F::DirectBrowse, run_linked_direct_browse},
    {F::ServerPing, run_linked_server_ping},
    {F::TimedNote, at_once<run_linked_timed_note>},
    {F::UserMessage, run_linked_user_message},
    {F::PingAll, run_linked_ping_all},
    {F::PrivateMessage, run_linked_private_message, run_linked_private_message_now},
    {F::Browse, run_linked_browse_request},
    {F::ShareResults, run_linked_search_answer},
    {F::Search, run_linked_search_request},
    {F::DataPort, at_once<run_linked_data_port>},
    {F::StateUpdate, at_once<run_linked_state_update>},
    {F::ChannelText, at_once<run_linked_channel_broadcast>},
    {F::BlockList, run_linked_block_list},
    {F::MsgServ, run_linked_msgserv},

    // Their rows check the sender first.
    {F::OperatorCommand, run_linked_operator_command},
    {F::PasswordAlter, run_linked_operator_command},
    {F::PortRequest, run_linked_target_request},
    {F::SpeedRequest, run_linked_target_request},
    {F::OwnPassword, run_linked_own_password},
    {F::Wallop, at_once_for<linked_broadcast>},
    {F::Announce, at_once_for<linked_broadcast>},
    {F::Cloak, at_once_for<linked_cloak>},
    {F::UserMode, at_once_for<linked_user_mode>},
};

// Every operation's family is one kLinkCommandFamilyCount counts: none lies after MsgServ.
consteval bool operation_families_counted() {
  return std::ranges::all_of(kFamilyOperations, [](const FamilyOperation& operation) {
    return static_cast<std::size_t>(operation.family) < kLinkCommandFamilyCount;
  });
}
static_assert(operation_families_counted(),
              "a link command family lies after MsgServ, the last, which kLinkCommandFamilyCount "
              "counts to: put the new family before MsgServ");

// The operations by family number; None has none.
constexpr auto kOperationOfFamily = [] {
  std::array<const FamilyOperation*, kLinkCommandFamilyCount> by_family{};
  for (const FamilyOperation& operation : kFamilyOperations) {
    if (const auto family = static_cast<std::size_t>(operation.family); family < by_family.size()) {
      by_family[family] = &operation;
    }
  }
  return by_family;
}();

// Every family but None has exactly one operation.
consteval bool every_family_has_one_operation() {
  std::array<std::size_t, kLinkCommandFamilyCount> bound{};
  for (const FamilyOperation& operation : kFamilyOperations) {
    if (const auto family = static_cast<std::size_t>(operation.family); family < bound.size()) {
      ++bound[family];
    }
  }
  for (std::size_t family = 0; family < bound.size(); ++family) {
    if (bound.at(family) != (family == static_cast<std::size_t>(F::None) ? 0U : 1U)) {
      return false;
    }
  }
  return true;
}
static_assert(every_family_has_one_operation(), "a link command family has no operation, or two");

// A family's operation takes the sender exactly when its row names a sender level, and
// has a form that ends in the call exactly when its row runs in the loop's call.
consteval bool rows_and_operations_agree() {
  for (const LinkCommandRow& row : kLinkCommandRows) {
    const auto family = static_cast<std::size_t>(row.family);
    const FamilyOperation* operation =
        family < kOperationOfFamily.size() ? kOperationOfFamily[family] : nullptr;
    if (operation == nullptr) {
      continue;
    }
    if (operation->takes_sender != row.sender_level.has_value() ||
        operation->ends_in_call != (row.lane == LinkCommandLane::InCall)) {
      return false;
    }
  }
  return true;
}
static_assert(rows_and_operations_agree(),
              "a link command row's sender level or lane and its operation disagree");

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
  const FamilyOperation& operation = *kOperationOfFamily[static_cast<std::size_t>(route.family)];
  if (!operation.takes_sender) {
    co_return co_await operation.run(*context, origin, frame);
  }
  const LinkCommandRow& row = *link_command_row(frame.message_type);
  const auto sender = pass_linked_sender_gate(context->directory(), row, origin, frame);
  if (!sender) {
    co_return sender.error();
  }
  co_return co_await operation.for_sender(*context, origin, frame, *sender);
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
      runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load(),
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
  if (!context_ || !context_->runtime) {
    return std::nullopt;
  }
  const LinkCommandRoute route = route_link_command(frame.message_type, origin);
  const FamilyOperation* operation = kOperationOfFamily[static_cast<std::size_t>(route.family)];
  if (operation == nullptr || operation->now == nullptr) {
    return std::nullopt;
  }
  return operation->now(*context_, origin, frame);
}

boost::asio::awaitable<void> LinkedCommandExecutor::deliver_relayed(LinkCommandOrigin origin,
                                                                    LinkFrame frame) {
  co_await deliver_relayed_user_message(context_, origin, std::move(frame));
}

boost::asio::awaitable<std::optional<std::optional<AccountId>>>
LinkedCommandExecutor::merge_synced_account(LinkedAccountRecord record,
                                            LinkedAccountExtras extras) {
  auto applying =
      apply_registered_account_deletion(context_->runtime, context_->links, std::move(record),
                                        std::move(extras), RecoveryEmailAction{}, true);
  const RegisteredAccountFollowUp done = co_await std::move(applying);
  if (done.kind == RegisteredAccountFollowUp::Kind::Failed) {
    co_return std::nullopt;
  }
  // A balance the new link's sync brought, newer than this server's, or transfer totals
  // larger than its, are news for the servers behind its other links too, as a change is.
  const bool passed_on = done.changed || done.figures_taken;
  co_return std::optional<std::optional<AccountId>>(
      std::in_place, passed_on ? done.account : std::optional<AccountId>());
}

} // namespace kestrum
