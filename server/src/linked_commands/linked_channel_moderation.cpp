/*
 * Carries out the longer moderation commands of linked users: kicks, operator and voice changes,
 * channel bans, drops, clears and server bans. run_linked_channel_moderation picks a handler by
 * type; the handler reads the message, checks what the sender may do and makes the change through
 * awaited work, and the channel handlers then report what changed to members, operators or links.
 * The outcome says whether the command floods on, not whether something changed here: many
 * refusals end Executed. Server bans bypass the channel list and go to execute_ban_command.
 */
#include "linked_commands/linked_channel_moderation.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_kick_event.hpp"
#include "channels/channel_list.hpp"
#include "channels/channel_membership_events.hpp"
#include "channels/channel_moderation_events.hpp"
#include "channels/channel_target_user.hpp"
#include "channels/channel_voice_event.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "delivery/egress/terminal_notices.hpp"
#include "encoding/unicode_case.hpp"
#include "operator_commands/ban_commands.hpp"
#include "persistence/access/ban_masks.hpp"
#include "protocol/channels/channel_ban.hpp"
#include "protocol/channels/channel_grants.hpp"
#include "protocol/channels/channel_kick_invite.hpp"
#include "protocol/channels/channel_mode.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

using O = LinkCommandOutcome;

std::optional<std::string> field_text(const LinkedChannelCommand& command, std::string_view bytes) {
  return protocol::decode_session_text(command.origin.utf8(), bytes);
}

// Kicks one user from a channel. The sender needs operator rights in the channel as this server
// sees it, and the target must be a member, here or behind a link, whom kick_permitted lets the
// sender remove. A missing right ends Executed without a kick; a registry call that fails ends
// Dropped.
boost::asio::awaitable<O> linked_kick(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const auto decoded = protocol::decode_kick(command.frame);
  if (!decoded.is_parsed() || !runtime.channel_registry || !runtime.channel_list || !runtime.registry) {
    co_return O::Dropped;
  }
  const auto channel = field_text(command, decoded.value().channel);
  const auto nick = field_text(command, decoded.value().user);
  if (!channel || !nick) {
    co_return O::Dropped;
  }
  // Read lossily, unlike channel and nick: a reason with unreadable bytes need not stop the kick,
  // whereas a damaged name could point at the wrong target.
  const std::string reason = protocol::decode_session_text_lossy(command.origin.utf8(), decoded.value().reason);
  ChannelRegistry& channels = *runtime.channel_registry;
  const auto snapshot = channels.channel_snapshot(*channel);
  const auto standing = channels.member_status(*channel, command.sender.name, command.level());
  // Two layers are checked apart. A missing outer value means the lookup itself failed and ends
  // Dropped; a missing inner one means there is no such channel or standing, which is an ordinary
  // refusal and ends Executed.
  if (!snapshot || !standing) {
    co_return O::Dropped;
  }
  if (!*snapshot || !*standing || !(*standing)->has_operator_rights) {
    co_return O::Executed;
  }
  const std::string channel_name = (*snapshot)->name;
  const std::optional<ChannelTargetUser> target = find_channel_target_user(runtime, *nick);
  if (!target) {
    co_return O::Executed;
  }
  const auto target_standing = channels.member_status(channel_name, target->name, target->level);
  if (!target_standing || !*target_standing) {
    co_return O::Dropped;
  }
  if ((!(*target_standing)->is_member && !linked_member_of(channels, target->name, channel_name)) ||
      !kick_permitted(command.level(), target->level, (*target_standing)->has_operator_rights)) {
    co_return O::Executed;
  }
  // A named order moved in: the coroutine then owns a properly moved copy.
  ChannelKickOrder order{.channel = channel_name,
                         .actor = command.sender.name,
                         .actor_cloaked = command.sender.cloaked,
                         .target = target->name,
                         .target_local = target->local.has_value(),
                         .reason = reason,
                         .actor_terminal = std::nullopt};
  auto kicked = co_await carry_out_channel_kick(runtime, std::move(order));
  if (!kicked) {
    co_return O::Dropped;
  }
  kicked->deliver(channels);
  // The links hear of the part just when the kick removed the target and the target is connected
  // here; a kick that removed nobody announces nothing.
  if (kicked->removed && target->local) {
    ChannelLinkBroadcast part{.nick = target->name, .channel = channel_name, .joined = false};
    const ChannelMembershipNeighbours neighbours{};
    co_await neighbours.broadcast_channel_to_links(runtime, std::move(part));
  }
  co_return O::Executed;
}

// Grants or takes operator rights for a list of users. One unreadable name drops the whole command
// before the job starts, so the list is never half applied because of it. What became of the
// single targets comes back in the outcomes and is reported, while the command ends Executed.
boost::asio::awaitable<O> linked_operators(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const auto decoded = protocol::decode_channel_operator_grant(command.frame);
  if (!decoded.is_parsed() || !is_moderator_or_above(command.sender.level) ||
      !runtime.channel_registry || !runtime.channel_list) {
    co_return O::Dropped;
  }
  const auto channel = field_text(command, decoded.value().channel);
  if (!channel) {
    co_return O::Dropped;
  }
  const bool deop = decoded.value().kind == protocol::ChannelOperatorGrant::Kind::Deop;
  std::vector<OperatorTargetDescription> described;
  std::vector<OperatorEditTarget> targets;
  for (const std::string_view raw : decoded.value().users) {
    if (!field_text(command, raw)) {
      co_return O::Dropped;
    }
    // described and targets grow in step, so an outcome can be matched by position to its
    // description. The targets move into the job; the descriptions stay here for the report.
    described.push_back(describe_operator_target(runtime, *channel, raw, command.origin.utf8()));
    targets.push_back(operator_edit_target(described.back()));
  }
  const auto job = [level = command.level(), name = *channel, targets = std::move(targets),
                    deop](const ChannelJobs& jobs) { return jobs.set_operators(level, name, targets, deop); };
  const auto edit = co_await await_channel_job(*runtime.channel_list, job);
  if (!edit) {
    co_return O::Dropped;
  }
  report_channel_operator_changes(runtime, command.sender.name, edit->name.value_or(*channel), described,
                                  edit->outcomes, deop);
  co_return O::Executed;
}

// Gives or takes voice. Taking it needs a Moderator or above already at this point; for giving it
// there is no level check here, but the sender's name and level travel with the job to set_voices.
boost::asio::awaitable<O> linked_voices(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const auto decoded = protocol::decode_channel_voice_grant(command.frame);
  if (!decoded.is_parsed() || !runtime.channel_list) {
    co_return O::Dropped;
  }
  const bool unvoice = decoded.value().kind == protocol::ChannelVoiceGrant::Kind::Unvoice;
  if (unvoice && !is_moderator_or_above(command.sender.level)) {
    co_return O::Executed;
  }
  const auto channel = field_text(command, decoded.value().channel);
  if (!channel) {
    co_return O::Dropped;
  }
  std::vector<VoiceTarget> targets;
  for (const std::string& raw : decoded.value().users) {
    const auto name = field_text(command, raw);
    if (!name) {
      co_return O::Dropped;
    }
    // A name that is not found is kept as sent with no level, so the job still gets one target per
    // name and the positions match its outcomes.
    VoiceTarget target{*name, std::nullopt};
    if (const auto found = find_channel_target_user(runtime, *name)) {
      target = VoiceTarget{found->name, found->level};
    }
    targets.push_back(std::move(target));
  }
  // targets is copied into the job, not moved, because the notices below need the names again.
  const auto job = [actor = command.sender.name, level = command.level(), name = *channel, targets,
                    unvoice](const ChannelJobs& jobs) {
    return jobs.set_voices(actor, level, name, targets, unvoice);
  };
  const auto edit = co_await await_channel_job(*runtime.channel_list, job);
  if (!edit) {
    co_return O::Dropped;
  }
  // The smaller size bounds the loop in case the job returned fewer outcomes than targets. An
  // outcome of 0 marks a target to notify: with outcomes 0, 4, 0 the first and third are told, and
  // a nonzero edit error means no one is.
  const std::size_t count = std::min(targets.size(), edit->outcomes.size());
  for (std::size_t i = 0; edit->error == 0 && i < count; ++i) {
    if (edit->outcomes[i] == 0) {
      notify_voice_target(runtime, VoiceChangeNotice{.channel = edit->name.value_or(*channel),
                                                     .actor = command.sender.name,
                                                     .actor_cloaked = command.sender.cloaked,
                                                     .target = targets[i].name,
                                                     .granted = !unvoice});
    }
  }
  co_return O::Executed;
}

// Edits a channel's ban list for a remote operator. The switch turns the request into a ban text,
// an edit kind for the job and a change kind for the notice; an address ban keeps the Add
// defaults. Whatever the job makes of it, the command ends Executed.
boost::asio::awaitable<O> linked_channel_bans(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const auto decoded = protocol::decode_channel_ban_request(command.frame);
  if (!decoded.is_parsed() || !runtime.channel_registry || !runtime.channel_list) {
    co_return O::Dropped;
  }
  const auto channel = field_text(command, decoded.value().channel);
  if (!channel) {
    co_return O::Dropped;
  }
  const auto view = runtime.channel_registry->operator_view(command.sender.name, command.level(), *channel);
  if (!view || !*view) {
    co_return O::Executed;
  }
  using Kind = protocol::ChannelBanRequest::Kind;
  const std::optional<std::string>& user = decoded.value().user;
  std::string ban;
  BanEditKind kind = BanEditKind::Add;
  ChannelBanChange change = ChannelBanChange::Add;
  switch (decoded.value().kind) {
  case Kind::Add: {
    const std::string typed = protocol::decode_session_text_lossy(command.origin.utf8(), *user);
    if (!ban_masks_can_match(parse_ban_mask(typed))) {
      co_return O::Executed; // a ban no one could fall under is kept nowhere
    }
    // An added ban goes to the list in the form ban_mask_text gives it, while a removal passes on
    // the text as it was decoded.
    ban = ban_mask_text(typed);
    break;
  }
  case Kind::Remove:
    ban = protocol::decode_session_text_lossy(command.origin.utf8(), *user);
    kind = BanEditKind::Remove;
    change = ChannelBanChange::Remove;
    break;
  case Kind::Clear:
    kind = BanEditKind::Clear;
    change = ChannelBanChange::Clear;
    break;
  case Kind::AddressBan: {
    std::optional<std::string> by_address =
        address_ban_of(runtime, protocol::decode_session_text_lossy(command.origin.utf8(), *user));
    if (!by_address) {
      co_return O::Executed;
    }
    ban = std::move(*by_address);
    break;
  }
  case Kind::List:
    co_return O::Executed;
  }
  const auto job = [name = *channel, actor = command.sender.name, level = command.level(), kind,
                    ban](const ChannelJobs& jobs) {
    return jobs.edit_bans(name, std::string_view(actor), level, kind, ban);
  };
  const auto edit = co_await await_channel_job(*runtime.channel_list, job);
  // An edit that failed or changed nothing raises no notice. A clear has no single entry to name,
  // hence the empty optional.
  if (edit && edit->name && edit->changed) {
    operator_notice_channel_ban(
        runtime, command.sender.name, *edit->name, change,
        kind == BanEditKind::Clear ? std::nullopt : std::optional<std::string_view>(edit->entry));
  }
  co_return O::Executed;
}

// 10207 and 820. Only this server's members are parted here and relayed: each linked
// server runs the same flooded command for its own.
boost::asio::awaitable<O> linked_eviction(const SessionRuntime& runtime, LinkedChannelCommand command) {
  const bool drop = command.frame.message_type == wire(MessageType::ChannelDrop);
  auto decoded = drop ? protocol::decode_channel_drop(command.frame)
                      : protocol::decode_channel_clear(command.frame);
  if (!decoded.is_parsed() || !is_moderator_or_above(command.sender.level) ||
      !runtime.channel_registry || !runtime.channel_list) {
    co_return O::Dropped;
  }
  const auto channel = field_text(command, decoded.value().channel);
  const auto given_reason = field_text(command, decoded.value().argument);
  if (!channel || !given_reason) {
    co_return O::Dropped;
  }
  std::vector<std::string> departed;
  if (drop) {
    const auto job = [name = *channel, level = command.level()](const ChannelJobs& jobs) {
      return jobs.drop_channel(name, level);
    };
    auto result = co_await await_channel_job(*runtime.channel_list, job);
    if (!result) {
      co_return O::Dropped;
    }
    if (result->outcome != ChannelDropResult::Outcome::Applied || !result->name) {
      co_return O::Executed;
    }
    deliver_membership_notifications(*runtime.channel_registry, std::move(result->notifications));
    operator_notice_channel_drop(runtime, command.sender.name, *result->name, *given_reason);
    departed = std::move(result->departed_nicks);
  } else {
    // runtime is captured by reference, which relies on this coroutine staying suspended until the
    // job is done. clear_channel calls back with the channel name to show, so the operator notice
    // is raised inside the job; the callback borrows the job's captures and must not outlive the
    // call.
    const auto job = [&runtime, name = *channel, actor = command.sender.name, reason = *given_reason,
                      level = command.level()](const ChannelJobs& jobs) {
      return jobs.clear_channel(name, level, [&](const std::string& shown) {
        operator_notice_channel_clear(runtime, runtime.language, actor, shown, reason);
      });
    };
    auto result = co_await await_channel_job(*runtime.channel_list, job);
    if (!result) {
      co_return O::Dropped;
    }
    departed = std::move(result->departed_nicks);
  }
  for (const std::string& nick : departed) {
    // A nick without a session here is skipped. If anna is connected here and bob behind a link,
    // just anna's part goes out; bob's is left to his own server.
    if (runtime.registry && runtime.registry->snapshot_by_username(encoding::unicode_lowercase(nick))) {
      ChannelLinkBroadcast part{.nick = nick, .channel = *channel, .joined = false};
      const ChannelMembershipNeighbours neighbours{};
      co_await neighbours.broadcast_channel_to_links(runtime, std::move(part));
    }
  }
  co_return O::Executed;
}

// 612, 8116, 614, 8117: the server's ban command for the remote operator. Refusals and
// store failures end quietly (the command writes its own lines); nothing is relayed on.
boost::asio::awaitable<O> linked_server_ban(const LinkedCommandContext& context,
                                            LinkedChannelCommand command) {
  if (!is_moderator_or_above(command.sender.level)) {
    co_return O::Executed;
  }
  auto text = field_text(command, command.frame.payload.view());
  if (!text) {
    co_return O::Dropped;
  }
  const std::uint8_t dialect =
      context.links ? context.links->dialect_of_generation(command.origin.generation) : 255;
  // utf8 is set because the payload is text already decoded above, not raw bytes in the link's
  // encoding. The command's result is discarded, so a refused ban ends Executed like an accepted
  // one.
  BanCommand ban{.actor = command.sender.name,
                 .payload = std::move(*text),
                 .default_timeout = linked_ban_default_seconds(dialect),
                 .message_type = command.frame.message_type,
                 .utf8 = true,
                 .linked = true};
  (void)co_await execute_ban_command(*context.runtime, std::move(ban));
  co_return O::Executed;
}

} // namespace

// The length of a ban that names none depends on the dialect of the link: 7 days, 604800 seconds,
// for dialect 3, and 31 days, 2678400 seconds, for every other value, including the 255 that
// linked_server_ban passes without links.
std::int64_t linked_ban_default_seconds(std::uint8_t dialect) noexcept {
  constexpr std::uint8_t kVantrel = 3;
  constexpr std::int64_t kDay = 86400;
  return dialect == kVantrel ? 7 * kDay : 31 * kDay;
}

// Expects a command whose sender is already resolved and cut from the payload, as
// run_linked_channel_command prepares it. That function sends here whatever type it has no case
// for, so a new type needs a case in one of the two switches or it ends NotExecuted.
boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_moderation(const LinkedCommandContext& context, LinkedChannelCommand command) {
  const SessionRuntime& runtime = *context.runtime;
  switch (command.frame.message_type) {
  case wire(MessageType::ChannelKick):
    co_return co_await linked_kick(runtime, std::move(command));
  case wire(MessageType::ChannelOp):
  case wire(MessageType::ChannelDeop):
    co_return co_await linked_operators(runtime, std::move(command));
  case wire(MessageType::ChannelVoice):
  case wire(MessageType::ChannelUnvoice):
    co_return co_await linked_voices(runtime, std::move(command));
  case wire(MessageType::ChannelBanAdd):
  case wire(MessageType::ChannelBanRemove):
  case wire(MessageType::ChannelBanClear):
  case wire(MessageType::ChannelBanAddress):
    co_return co_await linked_channel_bans(runtime, std::move(command));
  case wire(MessageType::ChannelDrop):
  case wire(MessageType::ChannelClear):
    co_return co_await linked_eviction(runtime, std::move(command));
  case wire(MessageType::BanAdd):
  case wire(MessageType::BanRemove):
  case wire(MessageType::TimedBanAdd):
  case wire(MessageType::BanChange):
    co_return co_await linked_server_ban(context, std::move(command));
  default:
    // Every other channel command is run by run_linked_channel_command itself.
    co_return O::NotExecuted;
  }
}

} // namespace kestrum
