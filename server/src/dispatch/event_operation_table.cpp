#include "dispatch/event_operation_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "channels/auto_join_channel.hpp"
#include "channels/channel_admin_events.hpp"
#include "channels/channel_invitation_events.hpp"
#include "channels/channel_kick_event.hpp"
#include "channels/channel_list_events.hpp"
#include "channels/channel_membership_events.hpp"
#include "channels/channel_moderation_events.hpp"
#include "channels/channel_operator_text_events.hpp"
#include "channels/channel_setting_events.hpp"
#include "channels/channel_text_events.hpp"
#include "channels/channel_voice_event.hpp"
#include "commands/account_command_forwards.hpp"
#include "commands/user_command_operations.hpp"
#include "commands/msgserv_commands.hpp"
#include "commands/port_speed_events.hpp"
#include "commands/user_mode_events.hpp"
#include "commands/who_was_event.hpp"
#include "delivery/messages/anonymous_private_message.hpp"
#include "delivery/transfers/data_port_error_relay.hpp"
#include "delivery/broadcasts/broadcast_events.hpp"
#include "delivery/messages/ignore_list_events.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/transfers/queue_limit_report.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "delivery/transfers/transfer_status_events.hpp"
#include "delivery/directory/user_lookup_events.hpp"
#include "dispatch/level_gate.hpp"
#include "dispatch/share_request_executor.hpp"
#include "links/server_control_events.hpp"
#include "login/account_commands/account_check_events.hpp"
#include "login/account_commands/account_command_events.hpp"
#include "login/flow/login_event.hpp"
#include "login/after_login/motd_event.hpp"
#include "login/extension_settings/xkp_settings_event.hpp"
#include "login/transfers/transfer_admission.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/block_list_events.hpp"
#include "server_queries/config_variable_events.hpp"
#include "server_queries/friend_list_events.hpp"
#include "server_queries/global_user_list_event.hpp"
#include "server_queries/link_query_events.hpp"
#include "server_queries/process_control_events.hpp"
#include "server_queries/server_list_events.hpp"
#include "server_queries/server_statistics_events.hpp"

namespace kestrum {

void answer_empty(SessionEvent& event) {
  if (auto* blocks = std::get_if<OneShotSender<SessionReplyBlocks>>(&event.reply)) {
    (void)blocks->send(SessionReplyBlocks{});
  } else if (auto* check = std::get_if<OneShotSender<LoginPhaseReply>>(&event.reply)) {
    (void)check->send(LoginPhaseReply{});
  } else if (auto* stream = std::get_if<OneShotSender<FrameStreamReply>>(&event.reply)) {
    (void)stream->send(FrameStreamReply(FrameStreamReceiver()));
  }
}

namespace {

using Kind = SessionEventKind;
using Operations = UserCommandOperations;

// A connection refused at the session limit: nothing to do, nothing to answer.
boost::asio::awaitable<EventCompletion> completed_at_once() {
  co_return EventCompletion::Completed;
}

boost::asio::awaitable<EventCompletion> run_noop_event(const SessionRuntime& /*runtime*/,
                                                       HandlerSlotScope* /*slot*/,
                                                       SessionEvent /*event*/) {
  return completed_at_once();
}

// A part puts the user back into a channel the force-enter rules name for its level.
boost::asio::awaitable<EventCompletion> run_confined_channel_part_event(const SessionRuntime& runtime,
                                                                        HandlerSlotScope* /*slot*/,
                                                                        SessionEvent event) {
  static const ConfinementNeighbours neighbours;
  return execute_channel_part_event(runtime, std::move(event), neighbours);
}

// A kind value beyond the kinds (none is posted): the empty answer, then Completed.
boost::asio::awaitable<EventCompletion> answer_unhandled_kind(SessionEvent event) {
  answer_empty(event);
  co_return EventCompletion::Completed;
}

// A requester below the level of its kind's row: the gate's refusal, then Completed.
boost::asio::awaitable<EventCompletion> answer_refusal(SessionEvent event,
                                                       SessionReplyBlocks refusal) {
  co_return complete_with_frames(event, std::move(refusal));
}

// The operation of each event kind: the key of its row of the client message table
// (runtime/client_message_table.hpp), a row's refusal, or a kind raised outside the table;
// with its form that ends in the call for a kind whose row says it may (`.ends_in_call`).
struct EventOperation {
  // The kind and its function are needed: a line without its function does not compile.
  constexpr EventOperation(Kind bound_kind, SessionEventHandler* bound_run) noexcept
      : kind(bound_kind), run(bound_run) {}
  constexpr EventOperation(Kind bound_kind, SessionEventHandler* bound_run,
                           SessionEventNowHandler* bound_now) noexcept
      : kind(bound_kind), run(bound_run), now(bound_now), ends_in_call(true) {}
  Kind kind;
  SessionEventHandler* run;
  SessionEventNowHandler* now = nullptr;
  // Whether `now` is bound (a function's address is not compared at compile time).
  bool ends_in_call = false;
};

constexpr EventOperation kEventOperations[] = {
    // The login phase, and what a session raises around its messages.
    {Kind::Login, run_login_event},
    {Kind::NicknameCheck, run_nickname_check_event},
    {Kind::PasswordCheck, run_password_check_event},
    {Kind::AlreadyLoggedIn, run_already_logged_in_event},
    {Kind::Motd, run_motd_event},
    {Kind::XkpSettings, run_xkp_settings_event},
    {Kind::ShareCommand, run_share_command_event},
    {Kind::Noop, run_noop_event},

    // A user's own settings, lists and account.
    {Kind::Cloak, run_cloak_event},
    {Kind::UserMode, run_user_mode_event},
    {Kind::Hotlist, run_hotlist_event},
    {Kind::PasswordChange, run_password_change_event},
    {Kind::SpeedChange, run_speed_change_event},
    {Kind::DataPortChange, run_data_port_change_event},
    {Kind::IgnoreList, run_ignore_list_event},
    {Kind::Ghost, run_ghost_event},
    {Kind::RegisterAccount, run_register_account_event},

    // Operator and account commands.
    {Kind::AlterPassword,
     run_forwarded_command<CommandForward{.operation = &Operations::alter_user_password,
                                          .routed = false}>},
    {Kind::SetUserLevel,
     run_forwarded_command<CommandForward{.operation = &Operations::set_user_level_command}>},
    {Kind::UserKill, run_forwarded_command<CommandForward{.operation = &Operations::kill_user}>},
    {Kind::UserMuzzle, run_forwarded_command<CommandForward{.operation = &Operations::muzzle_user}>},
    {Kind::UserNuke, run_forwarded_command<CommandForward{.operation = &Operations::nuke_user}>},
    // An unregister typed in a channel or sent to OperServ is answered there, as kill and
    // nuke are: the forward table would send it unrouted while the command itself takes
    // the channel or service as its reply route, and an operator whose error notices are
    // off was then told nothing at all.
    {Kind::Unregister,
     run_forwarded_command<CommandForward{.operation = &Operations::unregister_user}>},
    {Kind::BanList, run_forwarded_command<CommandForward{.operation = &Operations::list_bans,
                                                         .snapshot_first = false}>},
    {Kind::ServerPasswordsReset, run_server_passwords_reset_event},
    {Kind::UserRedirect, run_user_redirect_event},
    {Kind::UserCycle, run_user_redirect_event},
    {Kind::PrivilegedTargetMutation, run_privileged_target_mutation_event},
    {Kind::ServerControl, run_server_control_event},

    // Questions about users.
    {Kind::Whois, run_forwarded_command<CommandForward{.operation = &Operations::handle_whois,
                                                       .snapshot_first = false}>},
    {Kind::WhoWas, run_who_was_event},
    {Kind::UserSpeed, run_user_speed_event},
    {Kind::WhichServer, run_which_server_event},
    {Kind::GlobalUserList, run_global_user_list_event},

    // Private messages and broadcasts.
    {Kind::PrivateMessage, run_private_message_event, run_private_message_now},
    {Kind::AnonymousPrivateMessage, run_anonymous_private_message_event},
    {Kind::Wallop, run_wallop_event},
    {Kind::Announcement, run_announcement_event},
    {Kind::UserPing, run_user_ping_event},
    {Kind::MsgServCommand, run_msgserv_command_event},

    // Transfers and browses between users.
    {Kind::P2pDelivery, run_p2p_delivery_event},
    {Kind::QueueLimit, run_queue_limit_event},
    {Kind::DirectBrowse, run_direct_browse_event},
    {Kind::TransferStatus, run_transfer_status_event},
    {Kind::DataPortError, run_data_port_error_event},

    // Channels.
    {Kind::ChannelJoin, run_channel_join_event},
    {Kind::ChannelPart, run_confined_channel_part_event},
    {Kind::ChannelNamesList, run_channel_names_event},
    {Kind::FullChannelList, run_full_channel_list_event},
    {Kind::ChannelListRequest, run_channel_list_event},
    {Kind::ChannelLevel, run_channel_level_event},
    {Kind::ChannelTopic, run_channel_topic_event},
    {Kind::ChannelLimit, run_channel_limit_event},
    {Kind::ChannelKick, run_channel_kick_event},
    {Kind::ChannelInvite, run_channel_invite_event},
    {Kind::ForgetInvitation, run_forget_invitation_event},
    {Kind::ChannelCreate, run_channel_create_event},
    {Kind::ChannelClear, run_channel_clear_event},
    {Kind::ChannelDrop, run_channel_drop_event},
    {Kind::ChannelVoice, run_channel_voice_event},
    {Kind::ChannelMode, run_channel_mode_event},
    {Kind::ChannelBan, run_channel_ban_event},
    {Kind::ChannelOperatorMutation, run_channel_operator_mutation_event},
    {Kind::ChannelText, run_channel_text_event},
    {Kind::ChannelMemberName, run_channel_member_name_event},
    {Kind::ChannelEmote, run_channel_emote_event},
    {Kind::ChannelWallop, run_channel_operator_text_event},
    {Kind::ChannelOperatorEmote, run_channel_operator_text_event},

    // The server, its settings and its links.
    {Kind::ServerStats, run_server_stats_event},
    {Kind::ServerVersion, run_server_version_event},
    {Kind::UsageStats, run_usage_stats_event},
    {Kind::ClientVersionStats, run_client_version_stats_event},
    {Kind::ServerPing, run_server_ping_event},
    {Kind::PingAll, run_ping_all_event},
    {Kind::LinkedServerList, run_linked_server_list_event},
    {Kind::LinkRoutes, run_link_routes_event},
    {Kind::ServerConsoleList, run_server_console_list_event},
    {Kind::ConfigVariable, run_config_variable_event},
    {Kind::RemoteConfigVariable, run_remote_config_variable_event},
    {Kind::RemoteConfigVariableAll, run_remote_config_variable_event},
    {Kind::SelfRestart, run_self_restart_event},
    {Kind::ForcedReboot, run_forced_reboot_event},
    {Kind::Friend, run_friend_event},
    {Kind::FilenameBlocklist, run_filename_blocklist_event},
    {Kind::AllowedList, run_allowed_list_event},
    {Kind::ClientBlocklist, run_client_blocklist_event},

    // The refusals the table's rows make of malformed requests.
    {Kind::InvalidArgumentsNotice, run_invalid_arguments_notice_event},
    {Kind::InvalidSpeedNotice, run_invalid_speed_notice_event},
    {Kind::WhoisInvalidArguments, run_whois_invalid_arguments_event},
    {Kind::DirectBrowseInvalidArguments, run_direct_browse_invalid_arguments_event},
    {Kind::QueueLimitInvalidArguments, run_queue_limit_invalid_arguments_event},
    {Kind::P2pDeliveryInvalidArguments, run_p2p_delivery_invalid_arguments_event},
};

// Every operation's kind is one kSessionEventKindCount counts.
static_assert(std::all_of(std::begin(kEventOperations), std::end(kEventOperations),
                          [](const EventOperation& operation) {
                            return static_cast<std::size_t>(operation.kind) <
                                   kSessionEventKindCount;
                          }),
              "an event kind lies after Noop, the last, which kSessionEventKindCount counts to: "
              "put the new kind before Noop");

// The operations by kind number.
constexpr auto kOperationOfKind = [] {
  std::array<SessionEventHandler*, kSessionEventKindCount> by_kind{};
  for (const EventOperation& operation : kEventOperations) {
    by_kind.at(static_cast<std::size_t>(operation.kind)) = operation.run;
  }
  return by_kind;
}();

// The forms that end in the call, by kind number; null for the kinds that have none.
constexpr auto kNowOfKind = [] {
  std::array<SessionEventNowHandler*, kSessionEventKindCount> by_kind{};
  for (const EventOperation& operation : kEventOperations) {
    by_kind.at(static_cast<std::size_t>(operation.kind)) = operation.now;
  }
  return by_kind;
}();

// Every kind has exactly one operation: each row of the table and each kind raised
// outside it runs, and nothing is bound that nothing raises (runtime/client_message_table.hpp
// checks that every kind has its source).
consteval bool every_kind_has_one_operation() {
  std::array<std::size_t, kSessionEventKindCount> bound{};
  for (const EventOperation& operation : kEventOperations) {
    ++bound.at(static_cast<std::size_t>(operation.kind));
  }
  return std::all_of(bound.begin(), bound.end(), [](std::size_t count) { return count == 1; });
}
static_assert(every_kind_has_one_operation(), "an event kind has no operation, or two");

// A kind has a form that ends in the call exactly when its row says it may end so.
consteval bool rows_and_call_forms_agree() {
  for (const EventOperation& operation : kEventOperations) {
    if (operation.ends_in_call != ends_in_call(operation.kind)) {
      return false;
    }
  }
  return true;
}
static_assert(rows_and_call_forms_agree(), "a row's `.ends_in_call` and its operation disagree");

} // namespace

boost::asio::awaitable<EventCompletion>
run_event_operation(std::shared_ptr<const SessionRuntime> runtime, SessionEvent event,
                    HandlerSlotScope* slot) {
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    co_return EventCompletion::Completed;
  }
  // The record is shared with the service; holding it here keeps it for the whole run
  // even if the service is torn down meanwhile.
  if (!runtime) {
    co_return EventCompletion::RuntimeFailure;
  }
  co_return co_await start_event_operation(*runtime, std::move(event), slot);
}

boost::asio::awaitable<EventCompletion>
OperationTableFollowUpExecutor::execute(const SessionRuntime& runtime, SessionEvent event,
                                        HandlerSlotScope* slot) const {
  // A follow-up is never channel text: the '>' chain is entered once per line.
  if (event.kind() == SessionEventKind::ChannelText) {
    co_return EventCompletion::RuntimeFailure;
  }
  co_return co_await start_event_operation(runtime, std::move(event), slot);
}

std::optional<EventCompletion> run_event_operation_now(const SessionRuntime& runtime,
                                                       SessionEvent& event) {
  const std::size_t kind = event.variant();
  if (kind >= kNowOfKind.size() || kNowOfKind[kind] == nullptr) {
    return std::nullopt;
  }
  return kNowOfKind[kind](runtime, event);
}

boost::asio::awaitable<EventCompletion>
start_event_operation(const SessionRuntime& runtime, SessionEvent&& event,
                      HandlerSlotScope* slot) {
  // Not a coroutine: it hands back the kind's own coroutine, which the caller awaits at
  // once. A coroutine here would carry room for the temporaries of every kind.
  const std::size_t kind = event.variant();
  if (kind >= kOperationOfKind.size()) {
    return answer_unhandled_kind(std::move(event));
  }
  if (const std::optional<LevelGate> gate = level_gate_of(event.kind())) {
    if (std::optional<SessionReplyBlocks> refusal = refusal_below_level(runtime, event, *gate)) {
      return answer_refusal(std::move(event), std::move(*refusal));
    }
  }
  return kOperationOfKind[kind](runtime, slot, std::move(event));
}

// Whoever runs an event holds this object until the run ends (a session through its
// inline lane, an executor task through its own copy of the lane's pointer), and with it
// the record: the run starts straight on the kind's own coroutine, with no frame of its
// own to hold the record again.
boost::asio::awaitable<EventCompletion> EventOperationTable::run(SessionEvent&& event,
                                                                 HandlerSlotScope* slot) const {
  if (!runtime_) {
    return run_event_operation(nullptr, std::move(event), slot);
  }
  return start_event_operation(*runtime_, std::move(event), slot);
}

std::optional<EventCompletion> EventOperationTable::run_now(SessionEvent& event) const {
  if (!runtime_) {
    return std::nullopt;
  }
  return run_event_operation_now(*runtime_, event);
}

} // namespace kestrum
