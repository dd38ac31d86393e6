/*
 * Hands a session event to the function bound to its kind and passes that function's completion
 * back. Control meets in the switch of execute_registered_event, whether the caller shares
 * ownership of the runtime record, borrows it for a follow-up, or holds it for the whole run;
 * private messages also have a route that ends inside the call. No state is kept here between
 * events apart from one constant object that ChannelPart uses. The runtime record and the slot
 * scope are borrowed by the dispatch, so both must live until the awaited coroutine ends.
 */
#include "dispatch/registered_login_runtime.hpp"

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
#include "commands/msgserv_commands.hpp"
#include "commands/port_speed_events.hpp"
#include "commands/user_mode_events.hpp"
#include "commands/who_was_event.hpp"
#include "delivery/anonymous_private_message.hpp"
#include "delivery/data_port_error_relay.hpp"
#include "delivery/broadcast_events.hpp"
#include "delivery/ignore_list_events.hpp"
#include "delivery/messaging_events.hpp"
#include "delivery/queue_limit_report.hpp"
#include "delivery/transfer_events.hpp"
#include "delivery/transfer_status_events.hpp"
#include "delivery/user_lookup_events.hpp"
#include "dispatch/share_request_executor.hpp"
#include "links/server_control_events.hpp"
#include "login/account_check_events.hpp"
#include "login/account_command_events.hpp"
#include "login/login_event.hpp"
#include "login/motd_event.hpp"
#include "login/xkp_settings_event.hpp"
#include "login/transfer_admission.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/block_list_events.hpp"
#include "server_queries/config_variable_events.hpp"
#include "server_queries/friend_list_events.hpp"
#include "server_queries/global_user_list_event.hpp"
#include "server_queries/link_query_events.hpp"
#include "server_queries/process_control_events.hpp"
#include "server_queries/server_list_events.hpp"
#include "server_queries/server_statistics_events.hpp"
#include "service_users/service_intake.hpp"

namespace kestrum {

// The reply holds one alternative at a time, so at most one of the sends happens, and an event
// with some other alternative falls through with nothing sent. An explicit empty value differs
// from a dropped sender: the requester gets an answer and does not see its channel closed. The
// results of the sends are discarded because a requester that has gone leaves nothing more to do.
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

// Exists because execute_registered_event is not a coroutine and must return an awaitable even
// when there is nothing to run. It awaits nothing, so it finishes the first time it is resumed.
boost::asio::awaitable<EventCompletion> completed_at_once() {
  co_return EventCompletion::Completed;
}

// A kind value without a function of its own: the empty answer, then Completed.
boost::asio::awaitable<EventCompletion> answer_unhandled_kind(SessionEvent event) {
  // The event was taken by value and lives in this coroutine's frame, which matters because the
  // answer is sent only when the caller awaits the result, after the switch that built it has
  // returned.
  answer_empty(event);
  co_return EventCompletion::Completed;
}

} // namespace

// The shared pointer and the event are taken by value, so both stay in this coroutine's frame
// until the run ends. The slot scope is only borrowed and may be null.
boost::asio::awaitable<EventCompletion>
run_registered_event(std::shared_ptr<const SessionRuntime> runtime, SessionEvent event,
                     HandlerSlotScope* slot) {
  // Tested before the runtime record, so that a refusal completes even without one. With a null
  // record, a refused event gives Completed while a ChannelJoin gives RuntimeFailure.
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    co_return EventCompletion::Completed;
  }
  // The record is shared with the service; holding it here keeps it for the whole run
  // even if the service is torn down meanwhile.
  if (!runtime) {
    // answer_empty is not called here: the reply goes unsent with the event, so the requester can
    // tell this failure from an empty result.
    co_return EventCompletion::RuntimeFailure;
  }
  // Building and awaiting the kind's coroutine in one expression keeps this frame suspended, and
  // with it the record that the inner coroutine refers to.
  co_return co_await execute_registered_event(*runtime, std::move(event), slot);
}

// Runs one event nested inside another. The record comes by reference and must outlive the await.
// The outer slot scope is passed on unchanged, so no second permit is asked for here; a nested run
// that waited for its own permit while the outer one held the last would not get on.
boost::asio::awaitable<EventCompletion>
RegisteredFollowUpExecutor::execute(const SessionRuntime& runtime, SessionEvent event,
                                    HandlerSlotScope* slot) const {
  // A follow-up is never channel text: the '>' chain is entered once per line.
  if (event.kind() == SessionEventKind::ChannelText) {
    // Returned before the dispatch, so run_channel_text_event is not entered and the reply goes
    // unsent. Without this test, a text line that raised another text line could nest coroutine
    // frames without a bound.
    co_return EventCompletion::RuntimeFailure;
  }
  co_return co_await execute_registered_event(runtime, std::move(event), slot);
}

// Tries to finish the event inside the call, without building a coroutine here. None tells the
// caller to go on with execute_registered_event, which is why the event comes as a plain reference
// and is not moved in this function.
std::optional<EventCompletion> execute_registered_event_now(const SessionRuntime& runtime,
                                                            SessionEvent& event) {
  // Both tests only read the event. A ChannelText or a session-limit refusal therefore gives none
  // and is still whole for the dispatch that follows, while a PrivateMessage passes on to the
  // in-call form.
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit ||
      event.kind() != SessionEventKind::PrivateMessage) {
    return std::nullopt;
  }
  return run_private_message_now(runtime, event);
}

// Picks the coroutine for the event and returns it unstarted, since an asio awaitable does no work
// until it is awaited. The caller must keep the record and the slot scope alive past the return,
// until that await ends, and must treat the event as consumed.
boost::asio::awaitable<EventCompletion>
execute_registered_event(const SessionRuntime& runtime_record, SessionEvent&& event,
                         HandlerSlotScope* slot) {
  // Not a coroutine: it hands back the kind's own coroutine, which the caller awaits at
  // once. A coroutine here would carry room for the temporaries of all its cases, over
  // 20 KB allocated for every event.
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    // The event is not moved on this path: it stays with the caller and nothing is sent on its
    // reply. Testing the variant before the switch keeps a refusal away from the kinds' functions,
    // whatever kind() reports for it.
    return completed_at_once();
  }
  // Points at the caller's record without owning it; nothing here prolongs its life.
  const SessionRuntime* runtime = &runtime_record;
  // One return runs for an event, so it is moved once. The usual arguments are the record, the
  // slot scope and the event. The scope is what lets work that waits for blocking storage lend its
  // permit back, so a new line that left it out would keep the permit held during such waits.
  switch (event.kind()) {
  case SessionEventKind::Login:
    return run_login_event(*runtime, slot, std::move(event));
  // Each built kind gets its own line here, calling its run_<name>_event.
  case SessionEventKind::ChannelJoin:
    return run_channel_join_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelPart: {
    // Static because the returned coroutine runs after this function has returned, when an
    // ordinary local would be gone. The object is built once, on the first ChannelPart, and shared
    // by the later ones, possibly from several threads, so it has to stay constant. This call
    // passes no slot scope.
    static const ConfinementNeighbours neighbours;
    return execute_channel_part_event(*runtime, std::move(event), neighbours);
  }
  case SessionEventKind::ChannelInvite:
    return run_channel_invite_event(*runtime, slot, std::move(event));
  case SessionEventKind::ForgetInvitation:
    return run_forget_invitation_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelKick:
    return run_channel_kick_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelMemberName:
    return run_channel_member_name_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelVoice:
    return run_channel_voice_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelLevel:
    return run_channel_level_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelLimit:
    return run_channel_limit_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelTopic:
    return run_channel_topic_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelMode:
    return run_channel_mode_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelOperatorMutation:
    return run_channel_operator_mutation_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelBan:
    return run_channel_ban_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelDrop:
    return run_channel_drop_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelClear:
    return run_channel_clear_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelCreate:
    return run_channel_create_event(*runtime, slot, std::move(event));
  // Not reached through RegisteredFollowUpExecutor::execute, which turns this kind away before the
  // switch.
  case SessionEventKind::ChannelText:
    return run_channel_text_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelListRequest:
    return run_channel_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::FullChannelList:
    return run_full_channel_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelNamesList:
    return run_channel_names_event(*runtime, slot, std::move(event));
  // Two kinds share one function. The event still carries its kind, and that is the only argument
  // here that can tell them apart.
  case SessionEventKind::ChannelOperatorEmote:
  case SessionEventKind::ChannelWallop:
    return run_channel_operator_text_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelEmote:
    return run_channel_emote_event(*runtime, slot, std::move(event));
  // The coroutine form for private messages, which also takes those that were not ended by
  // execute_registered_event_now.
  case SessionEventKind::PrivateMessage:
    return run_private_or_service_message_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserPing:
    return run_user_ping_event(*runtime, slot, std::move(event));
  case SessionEventKind::Wallop:
    return run_wallop_event(*runtime, slot, std::move(event));
  case SessionEventKind::Announcement:
    return run_announcement_event(*runtime, slot, std::move(event));
  case SessionEventKind::IgnoreList:
    return run_ignore_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::MsgServCommand:
    return run_msgserv_command_event(*runtime, slot, std::move(event));
  case SessionEventKind::AlreadyLoggedIn:
    return run_already_logged_in_event(*runtime, slot, std::move(event));
  case SessionEventKind::P2pDeliveryInvalidArguments:
    return run_p2p_delivery_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::P2pDelivery:
    return run_p2p_delivery_event(*runtime, slot, std::move(event));
  case SessionEventKind::DirectBrowseInvalidArguments:
    return run_direct_browse_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::DirectBrowse:
    return run_direct_browse_event(*runtime, slot, std::move(event));
  case SessionEventKind::Cloak:
    return run_cloak_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserMode:
    return run_user_mode_event(*runtime, slot, std::move(event));
  case SessionEventKind::Hotlist:
    return run_hotlist_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserSpeed:
    return run_user_speed_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhichServer:
    return run_which_server_event(*runtime, slot, std::move(event));
  case SessionEventKind::SpeedChange:
    return run_speed_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::DataPortChange:
    return run_data_port_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::PrivilegedTargetMutation:
    return run_privileged_target_mutation_event(*runtime, slot, std::move(event));
  case SessionEventKind::Motd:
    return run_motd_event(*runtime, slot, std::move(event));
  case SessionEventKind::XkpSettings:
    return run_xkp_settings_event(*runtime, slot, std::move(event));
  case SessionEventKind::TransferStatus:
    return run_transfer_status_event(*runtime, slot, std::move(event));
  case SessionEventKind::ShareCommand:
    return run_share_command_event(*runtime, slot, std::move(event));
  case SessionEventKind::NicknameCheck:
    return run_nickname_check_event(*runtime, slot, std::move(event));
  case SessionEventKind::PasswordCheck:
    return run_password_check_event(*runtime, slot, std::move(event));
  case SessionEventKind::PasswordChange:
    return run_password_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::RegisterAccount:
    return run_register_account_event(*runtime, slot, std::move(event));
  case SessionEventKind::Ghost:
    return run_ghost_event(*runtime, slot, std::move(event));
  // These operator commands share one forwarding function and differ only in the event they bring,
  // so a kind added to this group must also be known to that function.
  case SessionEventKind::AlterPassword:
  case SessionEventKind::SetUserLevel:
  case SessionEventKind::UserKill:
  case SessionEventKind::UserMuzzle:
  case SessionEventKind::UserNuke:
  case SessionEventKind::Unregister:
  case SessionEventKind::BanList:
  case SessionEventKind::Whois:
    return run_user_command_forward_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserMessage821:
  case SessionEventKind::UserMessage822:
    return run_user_redirect_event(*runtime, slot, std::move(event));
  case SessionEventKind::InvalidArgumentsNotice:
    return run_invalid_arguments_notice_event(*runtime, slot, std::move(event));
  case SessionEventKind::InvalidSpeedNotice:
    return run_invalid_speed_notice_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhoisInvalidArguments:
    return run_whois_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerControl:
    return run_server_control_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerPasswordsReset:
    return run_server_passwords_reset_event(*runtime, slot, std::move(event));
  case SessionEventKind::QueueLimitInvalidArguments:
    return run_queue_limit_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::QueueLimit:
    return run_queue_limit_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhoWas:
    return run_who_was_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerStats:
    return run_server_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::UsageStats:
    return run_usage_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::ClientVersionStats:
    return run_client_version_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerVersion:
    return run_server_version_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerConsoleList:
    return run_server_console_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::LinkRoutes:
    return run_link_routes_event(*runtime, slot, std::move(event));
  case SessionEventKind::ConfigVariable:
    return run_config_variable_event(*runtime, slot, std::move(event));
  // The single-variable and the all-variables kinds end in the same function; the choice between
  // them is left to it, from the event.
  case SessionEventKind::RemoteConfigVariable:
  case SessionEventKind::RemoteConfigVariableAll:
    return run_remote_config_variable_event(*runtime, slot, std::move(event));
  case SessionEventKind::SelfRestart:
    return run_self_restart_event(*runtime, slot, std::move(event));
  case SessionEventKind::ForcedReboot:
    return run_forced_reboot_event(*runtime, slot, std::move(event));
  case SessionEventKind::GlobalUserList:
    return run_global_user_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::Friend:
    return run_friend_event(*runtime, slot, std::move(event));
  case SessionEventKind::AllowedList:
    return run_allowed_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::ClientBlocklist:
    return run_client_blocklist_event(*runtime, slot, std::move(event));
  case SessionEventKind::FilenameBlocklist:
    return run_filename_blocklist_event(*runtime, slot, std::move(event));
  case SessionEventKind::LinkedServerList:
    return run_linked_server_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::PingAll:
    return run_ping_all_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerPing:
    return run_server_ping_event(*runtime, slot, std::move(event));
  case SessionEventKind::AnonymousPrivateMessage:
    return run_anonymous_private_message_event(*runtime, slot, std::move(event));
  case SessionEventKind::DataPortError:
    return run_data_port_error_event(*runtime, slot, std::move(event));
  // Keeps the requester from waiting on a kind that has no line above: it gets an empty answer and
  // the run ends with Completed, not with a failure. Because of this default, a compiler's check
  // for unhandled enumerators usually stays silent, so a new kind without a line shows up only as
  // empty answers.
  default:
    return answer_unhandled_kind(std::move(event));
  }
}

} // namespace kestrum
