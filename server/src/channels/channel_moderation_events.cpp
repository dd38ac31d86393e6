/*
 * Runs the two moderation requests that edit a channel's stored state: granting or withdrawing
 * operators, and listing or changing bans. Both handlers decode the client message, test the
 * requester's standing, then hand the edit to the channel list as a job and await it. The job's
 * outcome decides the answer frames. Operators are notified and the command is relayed to linked
 * servers only once the edit has taken effect. Live facts about the users named come from the
 * session registry first and the user directory second.
 */
#include "channels/channel_command_relay.hpp"
#include "channels/channel_moderation_events.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/reserved_names.hpp"
#include "channels/channel_command_reply.hpp"
#include "channels/channel_list.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "core/user_level.hpp"
#include "delivery/egress/terminal_notices.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/names/login_names.hpp"
#include "protocol/channels/channel_ban.hpp"
#include "protocol/channels/channel_grants.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// The target's level as the live data knows it: a local session first, then the user
// directory; none for an unknown user.
std::optional<UserLevel> known_user_level(const SessionRuntime& runtime, std::string_view nick) {
  if (runtime.registry) {
    // The registry is asked with the Unicode-lowercased nick, while the directory below gets the
    // nick as given. A local session wins even when the directory also knows the name.
    if (auto local = runtime.registry->snapshot_by_username(encoding::unicode_lowercase(nick))) {
      return local->identity.level;
    }
  }
  if (runtime.user_directory) {
    if (auto remote = runtime.user_directory->lookup_network_user(nick)) {
      return remote->level;
    }
  }
  return std::nullopt;
}

// Gathers what the operator edit must know about one named user before the job runs. The channel
// is already decoded, while raw is still in the session's encoding. The caller must have made sure
// that runtime.channel_registry is set, because it is dereferenced for a local target without a
// test.
OperatorTargetDescription describe_target_of(const SessionRuntime& runtime,
                                             std::string_view channel, std::string_view raw,
                                             bool utf8) {
  OperatorTargetDescription target;
  const std::optional<std::string> name = protocol::decode_session_text(utf8, raw);
  target.name = name.value_or(std::string{});
  // A non-empty name that cannot be decoded counts as reserved: its decoded name is empty, so
  // without this flag nothing would mark it as special. An empty raw name does not meet that first
  // condition and is left to the reserved-name list.
  target.reserved =
      (!raw.empty() && !name) ||
      (runtime.reserved_names && is_reserved_name(*runtime.reserved_names, target.name));
  const std::optional<UserLevel> level = known_user_level(runtime, target.name);
  // A user neither source knows has no level and so is not privileged.
  target.privileged = level && is_moderator_or_above(*level);
  const bool local = runtime.registry && runtime.registry->snapshot_by_username(
                                             encoding::unicode_lowercase(target.name));
  if (local) {
    auto member = runtime.channel_registry->has_member_named(channel, target.name);
    // Membership is 1 for a member, 0 for a local user outside the channel, and 2 when the
    // registry gives no answer. Later code treats 2 as "not resolved here".
    target.membership = !member ? 2 : (*member ? 1 : 0);
  }
  return target;
}

} // namespace

OperatorTargetDescription describe_operator_target(const SessionRuntime& runtime,
                                                   std::string_view channel, std::string_view raw,
                                                   bool utf8) {
  return describe_target_of(runtime, channel, raw, utf8);
}

// Targets and outcomes are matched by index, so both must be in the order of the request. Only
// Applied entries are reported: with outcomes Applied and AlreadyListed, just the first target
// produces notices.
void report_channel_operator_changes(const SessionRuntime& runtime, std::string_view actor,
                                     std::string_view channel,
                                     std::span<const OperatorTargetDescription> targets,
                                     std::span<const OperatorEditOutcome> outcomes, bool deop) {
  const ChannelEventEgress delivery(runtime);
  const UserEgress* egress = delivery.get();
  // The shorter length bounds the loop, so a job that returned fewer outcomes than targets cannot
  // cause a read past the end.
  const std::size_t count = std::min(targets.size(), outcomes.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (outcomes[i] != OperatorEditOutcome::Applied) {
      continue;
    }
    const std::string& target = targets[i].name;
    operator_notice_channel_operator(runtime, actor, target, channel, deop);
    // A target without a terminal here is told by its own server.
    if (targets[i].membership != 2 && egress != nullptr &&
        !notify_channel_operator_to_terminals(*egress, runtime.channel_registry.get(), target, channel,
                                              !deop, runtime.language, 0)) {
      // A failed delivery is only logged. The edit is already made, and the remaining targets must
      // still be told.
      DiagnosticLine("KESTRUM_CHANNEL_OPERATOR_NOTICE_DEGRADED target-delivery").emit();
    }
  }
}

// Membership 0 or 1 means the name was matched to a local session, so the name check is skipped;
// with 2 it is still made. The keep flag is set for a privileged or a reserved target, whatever
// its membership.
OperatorEditTarget operator_edit_target(const OperatorTargetDescription& target) {
  return OperatorEditTarget{.name = target.name,
                            .skip_name_check = target.membership != 2,
                            .keep = target.privileged || target.reserved};
}

boost::asio::awaitable<EventCompletion>
run_channel_operator_mutation_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                    SessionEvent event) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry) {
    co_return EventCompletion::RuntimeFailure;
  }
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *requester);
  const std::uint64_t level = user_level_number(requester->identity.level);
  // The level is tested before the message is decoded, so an ordinary user gets the denial even
  // for a malformed request.
  if (is_user_or_below(requester->identity.level)) {
    co_return complete_with_frames(event, reply.key(Key::PERMISSION_DENIED_BODY));
  }
  const std::optional<protocol::ChannelOperatorGrant> grant =
      decoded_event_message(event, protocol::decode_channel_operator_grant);
  if (!grant) {
    co_return complete_with_frames(event, reply.route ? reply.key(Key::WRONG_NUMBER_OF_ARGUMENTS)
                                                      : reply.key(Key::SHARE_INVALID_ARGUMENTS));
  }
  const std::optional<std::string> channel =
      protocol::decode_session_text(event.utf8, grant->channel);
  if (!channel) {
    co_return complete_with_frames(event, {});
  }
  const bool deop = grant->kind == protocol::ChannelOperatorGrant::Kind::Deop;
  // The two vectors are filled in step. The targets move into the job, while the descriptions stay
  // here to supply names and membership once the outcomes return.
  std::vector<OperatorTargetDescription> described;
  std::vector<OperatorEditTarget> targets;
  for (const std::string_view raw : grant->users) {
    described.push_back(describe_operator_target(runtime, *channel, raw, event.utf8));
    targets.push_back(operator_edit_target(described.back()));
  }
  if (!runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  // The job owns copies of the channel name and targets, so it does not depend on the locals of
  // this coroutine.
  const auto job = [level, name = *channel, targets = std::move(targets),
                    deop](const ChannelJobs& jobs) {
    return jobs.set_operators(level, name, targets, deop);
  };
  auto edit = co_await await_channel_job(*runtime.channel_list, std::move(job));
  // A failed job is logged and answered with no frames, instead of ending the event with
  // RuntimeFailure as a missing channel list does.
  if (!edit) {
    DiagnosticLine("OPENNAP_CHANNEL_OPERATOR_MUTATION_DEGRADED")
        .field("error", error_text(edit.error()))
        .emit();
    co_return complete_with_frames(event, {});
  }
  FrameList answers;
  // Answers and notices show the name the job returned, or the requested spelling when it returned
  // none.
  const std::string shown = edit->name.value_or(*channel);
  using Outcome = OperatorEditOutcome;
  // These refusals are answered here only for a request with a single target. In a longer request
  // the same outcomes reach the default case of the loop below and add no text.
  if (described.size() == 1 && edit->outcomes.size() == 1) {
    switch (edit->outcomes.front()) {
    case Outcome::PermissionDenied:
      append_frames(answers, reply.key(Key::PERMISSION_DENIED_BODY));
      break;
    case Outcome::NoSuchChannel:
      append_frames(answers, reply.key(Key::NO_SUCH_CHANNEL));
      break;
    case Outcome::NotApplicable:
      append_frames(answers, reply.key(Key::CHANNEL_NO_OPERATORS));
      // Returning here skips the notices and the relay; neither would have had an Applied outcome
      // to act on.
      co_return complete_with_frames(event, std::move(answers));
    default:
      break;
    }
  }
  const std::size_t count = std::min(described.size(), edit->outcomes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& target = described[i].name;
    switch (edit->outcomes[i]) {
    case Outcome::Applied:
      break;
    case Outcome::AlreadyListed:
      append_frames(answers, reply.key(Key::CHANOP3, {{"username", target}, {"channel", shown}}));
      break;
    case Outcome::NotListed:
      append_frames(answers, reply.key(Key::CHANDEOP3, {{"username", target}, {"channel", shown}}));
      break;
    // A refused withdrawal has its own text, whereas a refused grant reuses the one for a user
    // already listed.
    case Outcome::Unchangeable:
      append_frames(answers,
                    deop ? reply.key(Key::CHANDEOP4, {{"username", target}})
                         : reply.key(Key::CHANOP3, {{"username", target}, {"channel", shown}}));
      break;
    // The refused name is echoed only up to kShownRefusedNameChars, so a long input cannot swell
    // the answer.
    case Outcome::InvalidName:
      append_frames(answers,
                    reply.key(Key::INVALID_OPERATOR_USERNAME,
                              {{"username", utf8_prefix(target, kShownRefusedNameChars)}}));
      break;
    default:
      break;
    }
  }
  report_channel_operator_changes(runtime, requester->identity.name, shown, described, edit->outcomes,
                                  deop);
  // One Applied outcome is enough to relay, and the whole event is relayed once, not once per
  // target. With Applied and NotListed, linked servers still receive both names.
  if (std::ranges::find(edit->outcomes, Outcome::Applied) != edit->outcomes.end()) {
    co_await relay_channel_command_to_links(runtime, event, requester->identity.name);
  }
  co_return complete_with_frames(event, std::move(answers));
}

// ---- Bans ----------------------------------------------------------------------------------

namespace {

using BanKind = protocol::ChannelBanRequest::Kind;

// An address ban shares the text of a plain ban. List and Clear fall to the general text.
Key ban_no_such_channel_key(BanKind kind) {
  switch (kind) {
  case BanKind::Add:
  case BanKind::AddressBan:
    return Key::CHANNEL_BAN_NO_SUCH_CHANNEL;
  case BanKind::Remove:
    return Key::CHANNEL_UNBAN_NO_SUCH_CHANNEL;
  default:
    return Key::NO_SUCH_CHANNEL;
  }
}

// The answer of a ban list: through a route one notice per ban and ".", else the 421
// entries and the 420 end. Entries that cannot be written are left out.
FrameList ban_list_frames(const SessionRuntime& runtime, const ChannelCommandReply& reply,
                          const OperatorChannelView& view, bool utf8) {
  FrameList frames;
  if (reply.route) {
    for (const std::string& ban : view.bans) {
      append_frames(frames, reply.text(ban, false));
    }
    append_frames(frames, reply.text(".", false));
    return frames;
  }
  const auto channel = protocol::encode_session_text_strict(utf8, view.name);
  // Without an encodable channel name neither entries nor an end marker can be built, so the list
  // is empty.
  if (!channel) {
    return frames;
  }
  for (const std::string& ban : view.bans) {
    const auto text = protocol::encode_session_text_strict(utf8, ban);
    // One ban that does not fit the session's encoding is dropped alone; the rest and the end
    // marker still go out.
    if (!text) {
      continue;
    }
    if (auto entry = protocol::encode_channel_ban_entry(*channel, *text, runtime.max_payload)) {
      frames.push_back(std::move(*entry));
    }
  }
  if (auto end = protocol::encode_channel_ban_list_marker(*channel, runtime.max_payload)) {
    frames.push_back(std::move(*end));
  }
  return frames;
}

// "nick!a.b.c.d" for a user with an IPv4 address (local first, then the directory).
std::optional<std::string> address_ban_for(const SessionRuntime& runtime, std::string_view nick) {
  std::optional<std::string> name;
  std::optional<Ipv4Octets> octets;
  if (runtime.registry) {
    if (auto local = runtime.registry->snapshot_by_username(encoding::unicode_lowercase(nick))) {
      name = local->identity.name;
      octets = ipv4_form(local->address);
    }
  }
  // The directory is asked only when no local session was found. A local user without an IPv4 form
  // therefore yields no ban, even if the directory holds an address.
  if (!name && runtime.user_directory) {
    if (auto remote = runtime.user_directory->lookup_network_user(nick)) {
      name = remote->name;
      // Zero stands for no known address and leaves the octets unset, so the function returns
      // none.
      if (remote->ipv4_address != 0) {
        Ipv4Octets parts{};
        for (std::size_t i = 0; i < 4; ++i) {
          // The lowest byte is the first octet: 0x0100007F gives 127, 0, 0, 1, written as
          // 127.0.0.1.
          parts[i] = static_cast<std::uint8_t>(remote->ipv4_address >> (8 * i));
        }
        octets = parts;
      }
    }
  }
  if (!name || !octets) {
    return std::nullopt;
  }
  std::string ban = encoding::ascii_lowercase(*name);
  ban += '!';
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      ban += '.';
    }
    ban += std::to_string((*octets)[i]);
  }
  return ban;
}

} // namespace

std::optional<std::string> address_ban_of(const SessionRuntime& runtime, std::string_view nick) {
  return address_ban_for(runtime, nick);
}

// Checks the requester's view of the channel first, answers a list from that view, and turns the
// other kinds into one edit job. An edit that changes nothing is answered with a text and is
// neither announced nor relayed.
boost::asio::awaitable<EventCompletion> run_channel_ban_event(const SessionRuntime& runtime,
                                                              HandlerSlotScope* /*slot*/,
                                                              SessionEvent event) {
  auto command = decoded_channel_command(runtime, event, protocol::decode_channel_ban_request,
                                         Key::WRONG_NUMBER_OF_ARGUMENTS);
  if (!command) {
    co_return command.error();
  }
  const ChannelCommandReply& reply = command->reply;
  const protocol::ChannelBanRequest& request = command->message;
  const std::optional<std::string> channel =
      protocol::decode_session_text(event.utf8, request.channel);
  if (!channel) {
    co_return complete_with_frames(event, {});
  }
  const std::string& nick = command->requester.identity.name;
  const std::uint64_t level = user_level_number(command->requester.identity.level);
  auto view = runtime.channel_registry->operator_view(nick, level, *channel);
  // Only a permission error is explained to the user; other errors give an empty answer. A
  // successful but empty view means that the channel does not exist.
  if (!view) {
    co_return complete_with_frames(event, view.error() == ChannelError::PermissionDenied
                                              ? reply.key(Key::PERMISSION_DENIED_BODY)
                                              : FrameList{});
  }
  if (!*view) {
    co_return complete_with_frames(event, reply.key(ban_no_such_channel_key(request.kind)));
  }
  if (request.kind == BanKind::List) {
    co_return complete_with_frames(event, ban_list_frames(runtime, reply, **view, event.utf8));
  }
  std::string ban;
  // These defaults describe an addition. Add and AddressBan rely on them and set only the ban
  // text, while Remove and Clear replace all three.
  BanEditKind edit_kind = BanEditKind::Add;
  ChannelBanChange change = ChannelBanChange::Add;
  Key unchanged = Key::CHANNEL_ALREADY_BANNED;
  switch (request.kind) {
  case BanKind::Add: {
    if (!request.user) {
      co_return complete_with_frames(event, {});
    }
    const std::string typed = protocol::decode_session_text_lossy(event.utf8, *request.user);
    // A mask that could match nobody is refused before any edit, and the typed text is echoed in
    // shortened form.
    if (!ban_masks_can_match(parse_ban_mask(typed))) {
      co_return complete_with_frames(
          event,
          reply.key(Key::INVALID_COMMAND, {{"verb", utf8_prefix(typed, kShownRefusedNameChars)}}));
    }
    ban = ban_mask_text(typed);
    break;
  }
  case BanKind::Remove:
    if (!request.user) {
      co_return complete_with_frames(event, {});
    }
    // Removal passes the decoded text on as typed, without the mask check or the ban_mask_text
    // step used for an addition.
    ban = protocol::decode_session_text_lossy(event.utf8, *request.user);
    edit_kind = BanEditKind::Remove;
    change = ChannelBanChange::Remove;
    unchanged = Key::CHANNEL_UNBAN_MISSING;
    break;
  case BanKind::Clear:
    edit_kind = BanEditKind::Clear;
    change = ChannelBanChange::Clear;
    unchanged = Key::CHANNEL_NO_BANS;
    break;
  case BanKind::AddressBan: {
    if (!request.user) {
      co_return complete_with_frames(event, {});
    }
    const std::string target = protocol::decode_session_text_lossy(event.utf8, *request.user);
    std::optional<std::string> by_address = address_ban_of(runtime, target);
    // No address means that the user is unknown or has no usable IPv4 address. Both cases get the
    // offline text around the typed name.
    if (!by_address) {
      const std::string prefix =
          render_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, runtime.language, {});
      const std::string suffix =
          render_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, runtime.language, {});
      co_return complete_with_frames(event, reply.text(prefix + target + suffix));
    }
    ban = std::move(*by_address);
    break;
  }
  // Lists were answered before the switch, so this case does no work.
  case BanKind::List:
    break;
  }
  // Tested only now because a list needs just the view, and so is answered even without a channel
  // list.
  if (!runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  // The strings are captured by value, so the job carries its own channel, actor and ban text.
  const auto job = [name = *channel, actor = nick, level, edit_kind, ban](const ChannelJobs& jobs) {
    return jobs.edit_bans(name, std::string_view(actor), level, edit_kind, ban);
  };
  auto edit = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!edit) {
    co_return complete_with_frames(event, edit.error() == ChannelError::PermissionDenied
                                              ? reply.key(Key::PERMISSION_DENIED_BODY)
                                              : FrameList{});
  }
  // The view was taken before the await, so the channel may have gone by the time the job ran. An
  // absent name reports that.
  if (!edit->name) {
    co_return complete_with_frames(event, reply.key(Key::NO_SUCH_CHANNEL));
  }
  if (!edit->changed) {
    co_return complete_with_frames(event, reply.key(unchanged));
  }
  // Clearing has no single entry to show. Otherwise the notice carries the entry as the job
  // returned it, which may differ from the typed text.
  operator_notice_channel_ban(runtime, nick, *edit->name, change,
                              change == ChannelBanChange::Clear
                                  ? std::nullopt
                                  : std::optional<std::string_view>(edit->entry));
  co_await relay_channel_command_to_links(runtime, event, nick);
  // A successful change has no frames of its own in this answer.
  co_return complete_with_frames(event, {});
}

} // namespace kestrum
