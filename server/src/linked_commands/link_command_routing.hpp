#pragma once

// Where a command of a linked server goes, by its type and by how it reached this server
// (LinkCommandOrigin::route), before anything of its payload is read: one row per family
// of commands (kLinkCommandRows below), which names the types it takes, the routes it
// runs on, and how a command of its types on another route ends.
//
// A route a row does not take ends as its `.off_route` says: by default Executed after
// "KESTRUM_LINK_SHARE_DROPPED error_id=invalid-command-route", the same as a type no row
// names. A relayed route (inside an 8007) counts as addressed, unless the row refuses a
// relayed command (`.relayed_taken`). Each type is in one row, and each family but None
// in one row: the build fails otherwise.
//
// Pure; thread-safe.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "links/link_command_origin.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

enum class LinkCommandFamily : std::uint8_t {
  None,           // ends with the route's outcome and line
  Channel,        // channel commands
  ChannelState,   // a member's voice and operator lines
  ServerBans,     // ban lines, timed bans and refused logins
  ConfigVariable, // a remote variable command
  AccountRow,     // a registered account's summary
  Transfer,       // download and upload requests and answers
  QueueLimit,     // the queue-limit report
  DirectBrowse,   // a direct browse request and its acceptance
  ServerPing,     // a ping of this server
  TimedNote,      // a note a linked server leaves for a user
  UserMessage,    // a message to a user by name
  PingAll,        // a ping of every linked server
  PrivateMessage, // a private message
  Browse,         // a browse of a local user's files
  ShareResults,   // search results and their end
  Search,         // a search
  Privileged,     // the sender-checked commands
  DataPort,       // a data port change
  StateUpdate,    // a user's state
  ChannelText,    // channel text flooded over the network
  BlockList,      // filename block rules
  MsgServ,        // MsgServ requests
};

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

// One row.
//   .types          the message types of the family
//   .family         where they run
//   .routes         the routes they run on
//   .relayed_taken  false: a relayed command is off the row's routes
//   .text_needed    true: a command whose text encoding is unset is off the row's routes
//   .off_route      how a command off the row's routes ends
struct LinkCommandRow {
  LinkCommandTypes types;
  LinkCommandFamily family = LinkCommandFamily::None;
  LinkRoutes routes = LinkRoutes::Any;
  bool relayed_taken = true;
  bool text_needed = false;
  LinkCommandRoute off_route = kInvalidLinkCommandRoute;
};

namespace link_command_detail {

using Type = protocol::MessageType;
using F = LinkCommandFamily;
using O = LinkCommandOutcome;
using R = LinkRoutes;

inline constexpr LinkCommandRoute kAnswered{F::None, O::Answered};
inline constexpr LinkCommandRoute kNotExecuted{F::None, O::NotExecuted};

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
    {.types = {Type::ChannelVoiceLine, Type::ChannelPublicLine}, .family = F::ChannelState},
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
     .off_route = {F::None, O::Dropped, "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED", "broadcast-route"}},
    {.types = {Type::Browse}, .family = F::Browse, .routes = R::NotBroadcast},
    {.types = {Type::LinkSearchResult, Type::LinkSearchEnd}, .family = F::ShareResults,
     .routes = R::NotBroadcast},

    // Only as a broadcast.
    {.types = {Type::Search}, .family = F::Search, .routes = R::BroadcastOnly},
    {.types = {Type::SetUserLevel, Type::KillUser, Type::NukeUser, Type::DataPortRequest,
               Type::Muzzle, Type::Unmuzzle, Type::LinkSpeedRequest, Type::Wallop,
               Type::Announce, Type::Cloak, Type::ChangePassword, Type::AlterPassword,
               Type::Unregister, Type::RegisterUser, Type::UserModeRequest},
     .family = F::Privileged,
     .routes = R::BroadcastOnly},
    {.types = {Type::DataPortChange}, .family = F::DataPort, .routes = R::BroadcastOnly},
    {.types = {Type::LinkUserState}, .family = F::StateUpdate, .routes = R::BroadcastOnly},
    {.types = {Type::MsgServSend, Type::MsgServDelete, Type::MsgServClear},
     .family = F::MsgServ,
     .routes = R::BroadcastOnly},
    {.types = {Type::LinkChannelText}, .family = F::ChannelText, .routes = R::BroadcastOnly,
     .off_route = kAnswered},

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

// Each row names a type, and each family but None is one row's; a row of None runs on
// no route.
constexpr bool each_family_has_one_row() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].types.count == 0 ||
        (kRows[i].family == F::None) != (kRows[i].routes == R::None)) {
      return false;
    }
    for (std::size_t j = i + 1; j < std::size(kRows); ++j) {
      if (kRows[i].family != F::None && kRows[i].family == kRows[j].family) {
        return false;
      }
    }
  }
  return true;
}

// How a command off its row's routes ends is an end, not a family.
constexpr bool off_routes_end() {
  return std::ranges::none_of(
      kRows, [](const LinkCommandRow& row) { return row.off_route.family != F::None; });
}

static_assert(each_type_has_one_row(), "a message type is in two rows of the link routes");
static_assert(each_family_has_one_row(), "a link command family has two rows, or a row no type");
static_assert(off_routes_end(), "a link route's off-route end names a family");

} // namespace link_command_detail

// The rows, for a reader that walks them.
inline constexpr std::span<const LinkCommandRow> kLinkCommandRows{link_command_detail::kRows};

// The row of the commands of `type`; null when none has it.
[[nodiscard]] constexpr const LinkCommandRow* link_command_row(std::uint16_t type) noexcept {
  using link_command_detail::RoutedType;
  const auto& routed = link_command_detail::kRoutedTypes;
  const auto* found =
      std::lower_bound(routed.begin(), routed.end(), type,
                       [](const RoutedType& entry, std::uint16_t wanted) { return entry.type < wanted; });
  if (found == routed.end() || found->type != type) {
    return nullptr;
  }
  return &link_command_detail::kRows[found->row];
}

[[nodiscard]] LinkCommandRoute route_link_command(std::uint16_t message_type,
                                                  const LinkCommandOrigin& origin) noexcept;

} // namespace kestrum
