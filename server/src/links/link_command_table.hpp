#pragma once

// The linked command table: one row for each family of commands a linked server sends
// that the link receive loop hands to the linked command executor (linked_commands/,
// above this folder), and the only place that says so. A row holds what is known of a
// command before anything of its payload but its sender is read:
//
//   .types           the message types of the family (each type is in one row)
//   .family          the row's key, by which the executor binds the operation that runs
//                    it (linked_commands/link_command_executor.cpp)
//   .routes          the routes (LinkCommandOrigin::route) its commands run on
//   .relayed_taken   false: a relayed command is off the row's routes
//   .text_needed     true: a command whose text encoding is unset is off the row's routes
//   .off_route       how a command off the row's routes ends
//   .lane            how the receive loop runs its commands (LinkCommandLane)
//   .sender_level    the least level of the sender the command names as its first word:
//                    the executor checks the sender once, before the operation runs
//                    (linked_commands/linked_sender_gate.hpp), and ends a refused one as
//                    `.refused_sender` says, so the operation does not check it again;
//                    none where the family reads no sender, or weighs it itself
//   .fields_first    what the payload must hold before the sender is read (LinkFieldsCheck)
//   .refused_sender  how a command whose sender the check refuses ends (LinkSenderRefusal)
//
// A route a row does not take ends as its `.off_route` says: by default Executed after
// "KESTRUM_LINK_SHARE_DROPPED error_id=invalid-command-route", the same as a type no row
// names. A relayed route (inside an 8007) counts as addressed, unless the row refuses a
// relayed command (`.relayed_taken`).
//
// Adding a linked command: its type in protocol/frames/message_type.hpp, a row here (a family
// of its own in LinkCommandFamily), its run_linked_<family> in linked_commands/ and the
// binding of that function to the family in the executor. The checks at the end of this
// file and in the executor fail the build while a type is in two rows, a family has no
// row or two, no operation or two, lies after MsgServ (the last, which the count counts
// to), or a row's level or lane and its operation disagree; the receive loop's check
// fails it while a type it handles itself has a row.
//
// Pure; thread-safe: everything here is a constant.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "core/user_level.hpp"
#include "links/frames/link_frame.hpp"
#include "links/link_command_origin.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/session/data_port.hpp"
#include "protocol/session/login.hpp"
#include "protocol/users/moderation_request.hpp"

namespace kestrum {

enum class LinkCommandFamily : std::uint8_t {
  None,            // ends with the route's outcome and line
  Channel,         // channel commands
  ChannelState,    // a member's voice and operator lines
  ServerBans,      // ban lines, timed bans and refused logins
  ConfigVariable,  // a remote variable command
  AccountRow,      // a registered account's summary
  Transfer,        // download and upload requests and answers
  QueueLimit,      // the queue-limit report
  DirectBrowse,    // a direct browse request and its acceptance
  ServerPing,      // a ping of this server
  TimedNote,       // a note a linked server leaves for a user
  UserMessage,     // a message to a user by name
  PingAll,         // a ping of every linked server
  PrivateMessage,  // a private message
  Browse,          // a browse of a local user's files
  ShareResults,    // search results and their end
  Search,          // a search
  OperatorCommand, // level, kill, nuke, muzzle, unregister and register for a remote operator
  PasswordAlter,   // an operator's change of another user's password
  PortRequest,     // an operator's change of a user's data port
  SpeedRequest,    // an operator's change of a user's link speed
  OwnPassword,     // a user's change of their own password
  Wallop,          // a message to the operators
  Announce,        // a message to every user
  Cloak,           // a sender's own cloak
  UserMode,        // a sender's own mode text
  DataPort,        // a data port change
  StateUpdate,     // a user's state
  ChannelText,     // channel text flooded over the network
  BlockList,       // filename block rules
  MsgServ,         // MsgServ requests (the last: kLinkCommandFamilyCount counts to it)
};

inline constexpr std::size_t kLinkCommandFamilyCount =
    static_cast<std::size_t>(LinkCommandFamily::MsgServ) + 1;

struct LinkCommandRoute {
  LinkCommandFamily family = LinkCommandFamily::None;
  // For LinkCommandFamily::None: the outcome, and the line written first ("<event>
  // error_id=<error_id>"; no event: none).
  LinkCommandOutcome outcome = LinkCommandOutcome::NotExecuted;
  std::string_view event{};
  std::string_view error_id{};

  friend constexpr bool operator==(const LinkCommandRoute&, const LinkCommandRoute&) = default;
};

// The end of a command on a route its row does not take, and of a type no row names.
inline constexpr LinkCommandRoute kInvalidLinkCommandRoute{
    LinkCommandFamily::None, LinkCommandOutcome::Executed, "KESTRUM_LINK_SHARE_DROPPED",
    "invalid-command-route"};

// The routes a row's commands run on.
//   Any            addressed, broadcast and relayed
//   NotBroadcast   addressed and relayed
//   BroadcastOnly  flooded only
//   None           no route: every command of the row ends as `.off_route` says
enum class LinkRoutes : std::uint8_t { Any, NotBroadcast, BroadcastOnly, None };

// How the receive loop runs a row's commands:
//   Awaited        it awaits the executor's run before it reads the next frame;
//   InCall         once the peer's sync is over, the executor ends the command in the
//                  loop's own call when it needs no wait (LinkCommandExecutor::execute_now),
//                  else as Awaited: a private message to a user here;
//   PointsFirst    awaited once the loop has applied the points the user state carries;
//   SyncCollected  while the peer's sync runs, the loop adds it to what the sync collects
//                  (inbound/inbound_sync.hpp); after it, as Awaited.
enum class LinkCommandLane : std::uint8_t { Awaited, InCall, PointsFirst, SyncCollected };

// What a row's payload must hold before its sender is read, and how a payload without it
// ends: with the line "<event> error_id=invalid-payload message_type=<type>" first (no
// event: none), then `.unread`. No `.reads`: the sender is read first.
struct LinkFieldsCheck {
  bool (*reads)(const LinkFrame& frame) = nullptr;
  LinkCommandOutcome unread = LinkCommandOutcome::NotExecuted;
  std::string_view event{};
};

// How a command whose sender the check refuses ends: with the line "<event> error_id=<the
// check's word> message_type=<type> origin=<neighbour's server id> generation=<link
// generation>" first (no event: none), then `.outcome`, or the check's own outcome
// (sender_check_outcome, linked_commands/linked_command_sender.hpp) when none. The check
// writes its own line for an unknown sender in every case.
struct LinkSenderRefusal {
  std::string_view event{};
  std::optional<LinkCommandOutcome> outcome{};
};

// The message types of a row, by name.
struct LinkCommandTypes {
  std::array<std::uint16_t, 32> values{};
  std::size_t count = 0;

  constexpr LinkCommandTypes(std::initializer_list<protocol::MessageType> types) {
    for (const protocol::MessageType type : types) {
      values.at(count++) = protocol::wire(type);
    }
  }
};

// One row (see the file comment).
struct LinkCommandRow {
  LinkCommandTypes types;
  LinkCommandFamily family = LinkCommandFamily::None;
  LinkRoutes routes = LinkRoutes::Any;
  bool relayed_taken = true;
  bool text_needed = false;
  LinkCommandRoute off_route = kInvalidLinkCommandRoute;
  LinkCommandLane lane = LinkCommandLane::Awaited;
  std::optional<UserLevel> sender_level{};
  LinkFieldsCheck fields_first{};
  LinkSenderRefusal refused_sender{};
};

namespace link_command_detail {

using Type = protocol::MessageType;
using F = LinkCommandFamily;
using O = LinkCommandOutcome;
using R = LinkRoutes;
using Lane = LinkCommandLane;
using Level = UserLevel;

inline constexpr LinkCommandRoute kAnswered{F::None, O::Answered};
inline constexpr LinkCommandRoute kNotExecuted{F::None, O::NotExecuted};

// A check of the fields that reads the frame with `kDecode`.
template <auto kDecode>
bool decodes(const LinkFrame& frame) {
  return kDecode(frame).has_value();
}

// The target and its value after the sender, both words.
inline bool names_target_and_value(const LinkFrame& frame) {
  const auto decoded = protocol::decode_linked_data_port_request(frame);
  return decoded && !decoded->request.nick.empty() && !decoded->request.value.empty();
}

inline constexpr LinkFieldsCheck kTargetFields{.reads = names_target_and_value,
                                               .event = "KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED"};
inline constexpr LinkSenderRefusal kTargetRefusal{
    .event = "KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED"};
inline constexpr LinkSenderRefusal kBroadcastRefusal{
    .event = "KESTRUM_LINK_PRIVILEGED_BROADCAST_DROPPED"};

inline constexpr LinkCommandRow kRows[] = {
    // On any route. The transfer and direct browse families refuse a broadcast themselves.
    {.types = {Type::ChannelPublicSend, Type::ChannelPublic, Type::ChannelTopic,
               Type::ChannelBanAdd, Type::ChannelBanRemove, Type::ChannelBanClear,
               Type::ChannelInvite, Type::BanAdd, Type::BanRemove, Type::LinkSpeedChange,
               Type::ChannelClear, Type::ChannelLevel, Type::ChannelEmote, Type::ChannelLimit,
               Type::ChannelKick, Type::ChannelBanAddress, Type::TransferStatusReport,
               Type::ChannelCreate, Type::TimedBanAdd, Type::BanChange,
               Type::ChannelOperatorEmote, Type::ChannelOp, Type::ChannelDeop,
               Type::ChannelDrop, Type::ChannelWallop, Type::ChannelModeChange,
               Type::ChannelInviteCommand, Type::ChannelVoice, Type::ChannelUnvoice},
     .family = F::Channel},
    {.types = {Type::ChannelVoiceLine, Type::ChannelPublicLine},
     .family = F::ChannelState,
     .lane = Lane::SyncCollected},
    {.types = {Type::LinkBanLine, Type::LinkTimedBan, Type::LinkBanAttempt},
     .family = F::ServerBans},
    {.types = {Type::LinkRemoteConfig}, .family = F::ConfigVariable},
    {.types = {Type::LinkRegisteredSummary},
     .family = F::AccountRow,
     .relayed_taken = false,
     .text_needed = true,
     .off_route = kNotExecuted},
    {.types = {Type::DownloadRequest, Type::AlternateDownloadRequest, Type::UploadAccept,
               Type::UploadRefused},
     .family = F::Transfer},
    {.types = {Type::QueueLimit}, .family = F::QueueLimit},
    {.types = {Type::DirectBrowseRequest, Type::DirectBrowseAccept}, .family = F::DirectBrowse},
    {.types = {Type::LinkBlockMarker, Type::LinkBlockRule},
     .family = F::BlockList,
     .relayed_taken = false,
     .off_route = kAnswered},

    // Not as a broadcast.
    {.types = {Type::ServerPing}, .family = F::ServerPing, .routes = R::NotBroadcast,
     .off_route = kAnswered},
    {.types = {Type::LinkTimedNote}, .family = F::TimedNote, .routes = R::NotBroadcast,
     .off_route = kAnswered},
    {.types = {Type::LinkRemoteConfigReply}, .family = F::UserMessage,
     .routes = R::NotBroadcast, .off_route = kAnswered},
    {.types = {Type::LinkPing}, .family = F::PingAll, .routes = R::NotBroadcast,
     .off_route = kNotExecuted},
    {.types = {Type::PrivateMessage},
     .family = F::PrivateMessage,
     .routes = R::NotBroadcast,
     .off_route = {F::None, O::Dropped, "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED", "broadcast-route"},
     .lane = Lane::InCall},
    {.types = {Type::Browse}, .family = F::Browse, .routes = R::NotBroadcast},
    {.types = {Type::LinkSearchResult, Type::LinkSearchEnd}, .family = F::ShareResults,
     .routes = R::NotBroadcast},

    // Only as a broadcast.
    {.types = {Type::Search}, .family = F::Search, .routes = R::BroadcastOnly},
    {.types = {Type::DataPortChange}, .family = F::DataPort, .routes = R::BroadcastOnly},
    {.types = {Type::LinkUserState},
     .family = F::StateUpdate,
     .routes = R::BroadcastOnly,
     .lane = Lane::PointsFirst},
    {.types = {Type::MsgServSend, Type::MsgServDelete, Type::MsgServClear},
     .family = F::MsgServ,
     .routes = R::BroadcastOnly},
    {.types = {Type::LinkChannelText}, .family = F::ChannelText, .routes = R::BroadcastOnly,
     .off_route = kAnswered},

    // Only as a broadcast, from a sender of a level.
    {.types = {Type::SetUserLevel, Type::KillUser, Type::NukeUser, Type::Muzzle,
               Type::Unmuzzle, Type::Unregister, Type::RegisterUser},
     .family = F::OperatorCommand,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Moderator},
    {.types = {Type::AlterPassword},
     .family = F::PasswordAlter,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Admin,
     .fields_first = {.reads = decodes<protocol::decode_linked_alter_password>},
     .refused_sender = {.outcome = O::Dropped}},
    {.types = {Type::DataPortRequest},
     .family = F::PortRequest,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Admin,
     .fields_first = kTargetFields,
     .refused_sender = kTargetRefusal},
    {.types = {Type::LinkSpeedRequest},
     .family = F::SpeedRequest,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Moderator,
     .fields_first = kTargetFields,
     .refused_sender = kTargetRefusal},
    // Counts as run whatever the payload and the sender: the password is the sender's.
    {.types = {Type::ChangePassword},
     .family = F::OwnPassword,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Leech,
     .fields_first = {.reads = decodes<protocol::decode_linked_change_password>,
                      .unread = O::Executed},
     .refused_sender = {.outcome = O::Executed}},
    {.types = {Type::Wallop},
     .family = F::Wallop,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Moderator,
     .refused_sender = kBroadcastRefusal},
    {.types = {Type::Announce},
     .family = F::Announce,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Admin,
     .refused_sender = kBroadcastRefusal},
    {.types = {Type::Cloak},
     .family = F::Cloak,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Moderator,
     .refused_sender = kBroadcastRefusal},
    {.types = {Type::UserModeRequest},
     .family = F::UserMode,
     .routes = R::BroadcastOnly,
     .sender_level = Level::Leech,
     .refused_sender = kBroadcastRefusal},

    // On no route.
    {.types = {Type::DirectBrowseError}, .routes = R::None, .off_route = kNotExecuted},
};

struct RoutedType {
  std::uint16_t type = 0;
  std::uint8_t row = 0;
};

constexpr std::size_t routed_type_count() {
  std::size_t count = 0;
  for (const LinkCommandRow& row : kRows) {
    count += row.types.count;
  }
  return count;
}

// Every type with its row, sorted by type: a command's row is found by a binary search.
inline constexpr auto kRoutedTypes = [] {
  std::array<RoutedType, routed_type_count()> routed{};
  std::size_t used = 0;
  for (std::size_t index = 0; index < std::size(kRows); ++index) {
    for (std::size_t t = 0; t < kRows[index].types.count; ++t) {
      routed.at(used++) =
          RoutedType{kRows[index].types.values.at(t), static_cast<std::uint8_t>(index)};
    }
  }
  std::sort(routed.begin(), routed.end(),
            [](const RoutedType& a, const RoutedType& b) { return a.type < b.type; });
  return routed;
}();

// Each type is in one row only.
constexpr bool each_type_has_one_row() {
  for (std::size_t i = 1; i < kRoutedTypes.size(); ++i) {
    if (kRoutedTypes.at(i - 1).type == kRoutedTypes.at(i).type) {
      return false;
    }
  }
  return true;
}

// Every row's family is one kLinkCommandFamilyCount counts: none lies after MsgServ.
constexpr bool families_counted() {
  return std::ranges::all_of(kRows, [](const LinkCommandRow& row) {
    return static_cast<std::size_t>(row.family) < kLinkCommandFamilyCount;
  });
}

// Each row names a type, and each family but None is exactly one row's; a row of None
// runs on no route.
constexpr bool each_family_has_one_row() {
  std::array<std::size_t, kLinkCommandFamilyCount> rows_of{};
  for (const LinkCommandRow& row : kRows) {
    const auto family = static_cast<std::size_t>(row.family);
    if (row.types.count == 0 || (row.family == F::None) != (row.routes == R::None) ||
        family >= rows_of.size()) {
      return false;
    }
    ++rows_of[family];
  }
  for (std::size_t family = 0; family < rows_of.size(); ++family) {
    if (family != static_cast<std::size_t>(F::None) && rows_of[family] != 1) {
      return false;
    }
  }
  return true;
}

// How a command off its row's routes ends is an end, not a family.
constexpr bool off_routes_end() {
  return std::ranges::none_of(
      kRows, [](const LinkCommandRow& row) { return row.off_route.family != F::None; });
}

// A check of the fields and a refusal are named only beside a level.
constexpr bool refusals_have_levels() {
  return std::ranges::none_of(kRows, [](const LinkCommandRow& row) {
    return !row.sender_level &&
           (row.fields_first.reads != nullptr || !row.fields_first.event.empty() ||
            row.fields_first.unread != O::NotExecuted || !row.refused_sender.event.empty() ||
            row.refused_sender.outcome);
  });
}

// A command that may end in the loop's call passes no sender gate, and only a family
// that runs takes a lane of its own.
constexpr bool lanes_fit() {
  return std::ranges::none_of(kRows, [](const LinkCommandRow& row) {
    return (row.lane == Lane::InCall && row.sender_level) ||
           (row.family == F::None && row.lane != Lane::Awaited);
  });
}

static_assert(each_type_has_one_row(), "a message type is in two rows of the link routes");
static_assert(families_counted(),
              "a link command family lies after MsgServ, the last, which kLinkCommandFamilyCount "
              "counts to: put the new family before MsgServ");
static_assert(each_family_has_one_row(),
              "a link command family has no row or two, or a row names no type");
static_assert(off_routes_end(), "a link route's off-route end names a family");
static_assert(refusals_have_levels(), "a link command row names a sender refusal but no level");
static_assert(lanes_fit(), "a link command row ends in the call but checks a sender, or runs none");

} // namespace link_command_detail

// The rows, for a reader that walks them.
inline constexpr std::span<const LinkCommandRow> kLinkCommandRows{link_command_detail::kRows};

namespace link_command_detail {

// Where `type` is among the routed types; the end when it has no row.
constexpr const RoutedType* routed_type(std::uint16_t type) noexcept {
  const auto* found = std::lower_bound(
      kRoutedTypes.begin(), kRoutedTypes.end(), type,
      [](const RoutedType& entry, std::uint16_t wanted) { return entry.type < wanted; });
  return found != kRoutedTypes.end() && found->type == type ? found : kRoutedTypes.end();
}

} // namespace link_command_detail

// The lane of the row of `type`; none when no row has it: then the frame is no command,
// and the receive loop does not hand it to the executor.
[[nodiscard]] constexpr std::optional<LinkCommandLane>
link_command_lane(std::uint16_t type) noexcept {
  const auto* found = link_command_detail::routed_type(type);
  if (found == link_command_detail::kRoutedTypes.end()) {
    return std::nullopt;
  }
  return link_command_detail::kRows[found->row].lane;
}

// The row of the commands of `type`; null when none has it.
[[nodiscard]] constexpr const LinkCommandRow* link_command_row(std::uint16_t type) noexcept {
  const auto* found = link_command_detail::routed_type(type);
  if (found == link_command_detail::kRoutedTypes.end()) {
    return nullptr;
  }
  return &link_command_detail::kRows[found->row];
}

// Where a command of `message_type` goes on the route it came by: its row's family, or
// the end of a command off its row's routes (a type without a row: kInvalidLinkCommandRoute).
[[nodiscard]] LinkCommandRoute route_link_command(std::uint16_t message_type,
                                                  const LinkCommandOrigin& origin) noexcept;

} // namespace kestrum
