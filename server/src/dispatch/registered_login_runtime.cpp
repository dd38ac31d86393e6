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

void answer_empty(SessionEvent& event) {
  if (auto* blocks = std::get_if<OneShotSender<SessionReplyBlocks>>(&event.reply)) {
    (void)blocks->send(SessionReplyBlocks{});
  } else if (auto* check = std::get_if<OneShotSender<LoginPhaseReply>>(&event.reply)) {
    (void)check->send(LoginPhaseReply{});
  } else if (auto* stream = std::get_if<OneShotSender<FrameStreamReply>>(&event.reply)) {
    (void)stream->send(FrameStreamReply(FrameStreamReceiver()));
  }
}

boost::asio::awaitable<EventCompletion>
run_unbuilt_event(const SessionRuntime& /*runtime*/, HandlerSlotScope* /*slot*/, SessionEvent event) {
  answer_empty(event);
  co_return EventCompletion::Completed;
}

boost::asio::awaitable<EventCompletion>
run_registered_event(std::shared_ptr<const SessionRuntime> runtime, SessionEvent event,
                     HandlerSlotScope* slot) {
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    co_return EventCompletion::Completed;
  }
  // The record is shared with the service; holding it here keeps it for the whole run
  // even if the service is torn down meanwhile.
  if (!runtime) {
    co_return EventCompletion::RuntimeFailure;
  }
  co_return co_await execute_registered_event(*runtime, std::move(event), slot);
}

boost::asio::awaitable<EventCompletion>
RegisteredFollowUpExecutor::execute(const SessionRuntime& runtime, SessionEvent event,
                                    HandlerSlotScope* slot) const {
  // A follow-up is never channel text: the '>' chain is entered once per line.
  if (event.kind() == SessionEventKind::ChannelText) {
    co_return EventCompletion::RuntimeFailure;
  }
  co_return co_await execute_registered_event(runtime, std::move(event), slot);
}

boost::asio::awaitable<EventCompletion>
execute_registered_event(const SessionRuntime& runtime_record, SessionEvent event,
                         HandlerSlotScope* slot) {
  if (event.variant() == SessionEvent::kRefusedAtSessionLimit) {
    co_return EventCompletion::Completed;
  }
  const SessionRuntime* runtime = &runtime_record;
  switch (event.kind()) {
  case SessionEventKind::Login:
    co_return co_await run_login_event(*runtime, slot, std::move(event));
  // Each built kind gets its own line here, calling its run_<name>_event.
  case SessionEventKind::ChannelJoin:
    co_return co_await run_channel_join_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelPart: {
    static const ConfinementNeighbours neighbours;
    co_return co_await execute_channel_part_event(*runtime, std::move(event), neighbours);
  }
  case SessionEventKind::ChannelInvite:
    co_return co_await run_channel_invite_event(*runtime, slot, std::move(event));
  case SessionEventKind::ForgetInvitation:
    co_return co_await run_forget_invitation_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelKick:
    co_return co_await run_channel_kick_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelMemberName:
    co_return co_await run_channel_member_name_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelVoice:
    co_return co_await run_channel_voice_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelLevel:
    co_return co_await run_channel_level_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelLimit:
    co_return co_await run_channel_limit_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelTopic:
    co_return co_await run_channel_topic_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelMode:
    co_return co_await run_channel_mode_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelOperatorMutation:
    co_return co_await run_channel_operator_mutation_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelBan:
    co_return co_await run_channel_ban_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelDrop:
    co_return co_await run_channel_drop_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelClear:
    co_return co_await run_channel_clear_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelCreate:
    co_return co_await run_channel_create_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelText:
    co_return co_await run_channel_text_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelListRequest:
    co_return co_await run_channel_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::FullChannelList:
    co_return co_await run_full_channel_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelNamesList:
    co_return co_await run_channel_names_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelOperatorEmote:
    co_return co_await run_channel_operator_emote_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelWallop:
    co_return co_await run_channel_wallop_event(*runtime, slot, std::move(event));
  case SessionEventKind::ChannelEmote:
    co_return co_await run_channel_emote_event(*runtime, slot, std::move(event));
  case SessionEventKind::PrivateMessage:
    co_return co_await run_private_or_service_message_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserPing:
    co_return co_await run_user_ping_event(*runtime, slot, std::move(event));
  case SessionEventKind::Wallop:
    co_return co_await run_wallop_event(*runtime, slot, std::move(event));
  case SessionEventKind::Announcement:
    co_return co_await run_announcement_event(*runtime, slot, std::move(event));
  case SessionEventKind::IgnoreList:
    co_return co_await run_ignore_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::MsgServCommand:
    co_return co_await run_msgserv_command_event(*runtime, slot, std::move(event));
  case SessionEventKind::AlreadyLoggedIn:
    co_return co_await run_already_logged_in_event(*runtime, slot, std::move(event));
  case SessionEventKind::P2pDeliveryInvalidArguments:
    co_return co_await run_p2p_delivery_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::P2pDelivery:
    co_return co_await run_p2p_delivery_event(*runtime, slot, std::move(event));
  case SessionEventKind::DirectBrowseInvalidArguments:
    co_return co_await run_direct_browse_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::DirectBrowse:
    co_return co_await run_direct_browse_event(*runtime, slot, std::move(event));
  case SessionEventKind::Cloak:
    co_return co_await run_cloak_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserMode:
    co_return co_await run_user_mode_event(*runtime, slot, std::move(event));
  case SessionEventKind::Hotlist:
    co_return co_await run_hotlist_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserSpeed:
    co_return co_await run_user_speed_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhichServer:
    co_return co_await run_which_server_event(*runtime, slot, std::move(event));
  case SessionEventKind::SpeedChange:
    co_return co_await run_speed_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::DataPortChange:
    co_return co_await run_data_port_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::PrivilegedTargetMutation:
    co_return co_await run_privileged_target_mutation_event(*runtime, slot, std::move(event));
  case SessionEventKind::Motd:
    co_return co_await run_motd_event(*runtime, slot, std::move(event));
  case SessionEventKind::XkpSettings:
    co_return co_await run_xkp_settings_event(*runtime, slot, std::move(event));
  case SessionEventKind::TransferStatus:
    co_return co_await run_transfer_status_event(*runtime, slot, std::move(event));
  case SessionEventKind::ShareCommand:
    co_return co_await run_share_command_event(*runtime, slot, std::move(event));
  case SessionEventKind::NicknameCheck:
    co_return co_await run_nickname_check_event(*runtime, slot, std::move(event));
  case SessionEventKind::PasswordCheck:
    co_return co_await run_password_check_event(*runtime, slot, std::move(event));
  case SessionEventKind::PasswordChange:
    co_return co_await run_password_change_event(*runtime, slot, std::move(event));
  case SessionEventKind::RegisterAccount:
    co_return co_await run_register_account_event(*runtime, slot, std::move(event));
  case SessionEventKind::Ghost:
    co_return co_await run_ghost_event(*runtime, slot, std::move(event));
  case SessionEventKind::AlterPassword:
  case SessionEventKind::SetUserLevel:
  case SessionEventKind::UserKill:
  case SessionEventKind::UserMuzzle:
  case SessionEventKind::UserNuke:
  case SessionEventKind::Unregister:
  case SessionEventKind::BanList:
  case SessionEventKind::Whois:
    co_return co_await run_user_command_forward_event(*runtime, slot, std::move(event));
  case SessionEventKind::UserMessage821:
  case SessionEventKind::UserMessage822:
    co_return co_await run_user_redirect_event(*runtime, slot, std::move(event));
  case SessionEventKind::InvalidArgumentsNotice:
    co_return co_await run_invalid_arguments_notice_event(*runtime, slot, std::move(event));
  case SessionEventKind::InvalidSpeedNotice:
    co_return co_await run_invalid_speed_notice_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhoisInvalidArguments:
    co_return co_await run_whois_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerControl:
    co_return co_await run_server_control_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerPasswordsReset:
    co_return co_await run_server_passwords_reset_event(*runtime, slot, std::move(event));
  case SessionEventKind::QueueLimitInvalidArguments:
    co_return co_await run_queue_limit_invalid_arguments_event(*runtime, slot, std::move(event));
  case SessionEventKind::QueueLimit:
    co_return co_await run_queue_limit_event(*runtime, slot, std::move(event));
  case SessionEventKind::WhoWas:
    co_return co_await run_who_was_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerStats:
    co_return co_await run_server_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::UsageStats:
    co_return co_await run_usage_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::ClientVersionStats:
    co_return co_await run_client_version_stats_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerVersion:
    co_return co_await run_server_version_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerConsoleList:
    co_return co_await run_server_console_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::LinkRoutes:
    co_return co_await run_link_routes_event(*runtime, slot, std::move(event));
  case SessionEventKind::ConfigVariable:
    co_return co_await run_config_variable_event(*runtime, slot, std::move(event));
  case SessionEventKind::RemoteConfigVariable:
  case SessionEventKind::RemoteConfigVariableAll:
    co_return co_await run_remote_config_variable_event(*runtime, slot, std::move(event));
  case SessionEventKind::SelfRestart:
    co_return co_await run_self_restart_event(*runtime, slot, std::move(event));
  case SessionEventKind::ForcedReboot:
    co_return co_await run_forced_reboot_event(*runtime, slot, std::move(event));
  case SessionEventKind::GlobalUserList:
    co_return co_await run_global_user_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::Friend:
    co_return co_await run_friend_event(*runtime, slot, std::move(event));
  case SessionEventKind::AllowedList:
    co_return co_await run_allowed_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::ClientBlocklist:
    co_return co_await run_client_blocklist_event(*runtime, slot, std::move(event));
  case SessionEventKind::FilenameBlocklist:
    co_return co_await run_filename_blocklist_event(*runtime, slot, std::move(event));
  case SessionEventKind::LinkedServerList:
    co_return co_await run_linked_server_list_event(*runtime, slot, std::move(event));
  case SessionEventKind::PingAll:
    co_return co_await run_ping_all_event(*runtime, slot, std::move(event));
  case SessionEventKind::ServerPing:
    co_return co_await run_server_ping_event(*runtime, slot, std::move(event));
  default:
    co_return co_await run_unbuilt_event(*runtime, slot, std::move(event));
  }
}

} // namespace kestrum
