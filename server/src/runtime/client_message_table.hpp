#pragma once

// The client message table: one row for each message of a logged-in client that the
// session hands to the registered session runtime as an event, and the only place that
// says so. A row holds what is known of the message before its operation runs:
//
//   .types           the message types it claims (each type is claimed by one row)
//   .kind            the event it becomes: the row's key, by which the executor binds
//                    the operation that runs it (dispatch/event_operation_table.cpp)
//   .decoder         what reads the frame before it goes; none: the type alone claims
//                    it and the operation reads the payload (a malformed one too)
//   .malformed       what a frame the decoder refuses becomes (Malformed below)
//   .content         what the event carries (EventContent below)
//   .hand_over       how the answer comes back (HandOver below)
//   .race            how the hand-over meets the session's signals (HandOverRace below)
//   .gate            what a session without a registered handle meets (RegistrationGate)
//   .lane            the set of the listener's event executor the event runs in once it
//                    is handed over (EventLane)
//   .in_session      whether the session runs the event itself instead (InSession)
//   .ends_in_call    whether the executor may end such an event in the session's call,
//                    with no coroutine, when it needs no wait: its operation then has a
//                    second form that does (SessionEventNowHandler)
//   .keeps_note      whether the event carries the frame's note: the origin of a frame
//                    that did not come from the socket (a channel's display name for a
//                    raw frame, a service pseudo-user's name), which routes its answers
//   .flush           whether the session writes out its local write queue after the
//                    answer (what arrived in its outbox meanwhile)
//   .minimum_level   the level from which the runtime admits the requester, before the
//                    operation reads the request: the executor checks it once, before
//                    the operation runs, and refuses one below it as `.below_level`
//                    says (dispatch/level_gate.hpp), so the operation does not check it
//                    again; none where the operation weighs the requester itself, after
//                    reading the request, against its target or a setting
//   .below_level     how a requester below `.minimum_level` is refused (LevelRefusal)
//   .raw_frames_from channel text only: from this level, a line that reads as a frame
//                    (protocol/frames/raw_frame_command.hpp) on a frame without a note becomes
//                    the membership question ChannelMemberName, whose answer leaves the
//                    typed frame pending as the session's next frame (with the channel
//                    as its note), so a raw frame never begets another
//
// Adding a client message: its codec in protocol/, its type in protocol/frames/message_type.hpp,
// an event kind in runtime/session_event.hpp, a row here, its run_<kind>_event in its
// subsystem and the binding of that function to the kind in the executor. The checks at
// the end of this file and in the executor fail the build while a kind has no row or
// other source, a type has two rows, or a kind has no operation.
//
// Not in the table, because the session answers or routes them before it asks the table
// or takes them after it (session/session_routing.cpp, whose lists of them no row may
// claim, checked there when it builds): the driver's own answers, the message of the
// day, the consumed direct-browse error and keepalive pong, the share family, the
// extension types and a resume, the ignored types; after the table the password check,
// a nickname check and a second login. The session's tests look for a row of the
// first ones too.
//
// Pure and thread-safe: everything here is a constant.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/user_level.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/session/data_port.hpp"
#include "protocol/session/data_port_error.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/global_user_list.hpp"
#include "protocol/users/hotlist.hpp"
#include "protocol/users/ignore_list.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_request.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/session/reboot_request.hpp"
#include "protocol/shares/transfer.hpp"
#include "protocol/session/user_ping.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// The types of one row, written as MessageType names; at most six.
struct ClientMessageTypes {
  std::array<std::uint16_t, 6> values{};
  std::size_t count = 0;

  constexpr ClientMessageTypes(std::initializer_list<protocol::MessageType> types) {
    for (const protocol::MessageType type : types) {
      values.at(count++) = protocol::wire(type);
    }
  }
};

// Whether the row's decoder reads the frame (true) or refuses it. `utf8` is the session's
// text encoding, for the one decoder that reads text (831).
using ClientFrameCheck = bool (*)(const protocol::Frame& frame, bool utf8);

// A decoder as a ClientFrameCheck: a DecodeOutcome that is parsed, or an optional that
// holds its request.
template <auto kDecode>
bool reads(const protocol::Frame& frame, bool /*utf8*/) {
  const auto decoded = kDecode(frame);
  if constexpr (requires { decoded.is_parsed(); }) {
    return decoded.is_parsed();
  } else {
    return decoded.has_value();
  }
}

// The same for a decoder that reads text in the session's encoding.
template <auto kDecode>
bool reads_text(const protocol::Frame& frame, bool utf8) {
  return kDecode(frame, utf8).is_parsed();
}

// A check for requests that need at least a word: a payload that is not empty.
inline bool has_payload(const protocol::Frame& frame, bool /*utf8*/) {
  return !frame.payload.empty();
}

// What a frame the row's decoder refuses becomes.
struct Malformed {
  enum class Fate : std::uint8_t {
    NotRead,    // the row has no decoder
    NotClaimed, // the row does not claim it: the session drops it as an unknown frame
    Dropped,    // claimed and dropped: no event, no answer
    Refused,    // the event `refusal`, carrying the frame when `refusal_keeps_frame`
  };
  Fate fate = Fate::NotRead;
  SessionEventKind refusal = SessionEventKind::InvalidArgumentsNotice;
  bool refusal_keeps_frame = false;
};

inline constexpr Malformed kNotClaimed{.fate = Malformed::Fate::NotClaimed};
inline constexpr Malformed kDropped{.fate = Malformed::Fate::Dropped};

// Refused as the event `kind`, which carries nothing: the runtime answers with its fixed
// refusal.
[[nodiscard]] constexpr Malformed refusal(SessionEventKind kind) noexcept {
  return Malformed{.fate = Malformed::Fate::Refused, .refusal = kind};
}

// Refused as the event `kind`, which carries the frame: the refusal names its type.
[[nodiscard]] constexpr Malformed refusal_with_frame(SessionEventKind kind) noexcept {
  return Malformed{.fate = Malformed::Fate::Refused, .refusal = kind, .refusal_keeps_frame = true};
}

// What the event carries.
enum class EventContent : std::uint8_t {
  Frame,                 // the client's frame, a shared copy (the payload is not copied)
  PrivateMessageReading, // the frame and decode_private_message's reading of it, whose
                         // views lie in the frame: the runtime does not read it again
                         // (PrivateMessageContent)
  ChannelLineReading,    // the same with decode_channel_line's reading (ChannelLineContent)
  SessionText,           // a frame of the same type whose payload is the client's, read as
                         // UTF-8 from the session's encoding (lossily)
  Nothing,               // nothing: the runtime needs no more than the kind
};

// How the answer comes back to the session.
enum class HandOver : std::uint8_t {
  Reply,      // a list of frame blocks, written in order (empty blocks skipped)
  Stream,     // a stream of frames, forwarded as each arrives
  Membership, // frames for the requester and notices for the channel's other members,
              // released once the frames are written
};

// How the session's hand-over meets the shutdown watch and the close signal while the
// event waits for room in the runtime's queue; the answer is then awaited serving both:
//   Raced         raced against both; a change of the watch that leaves it false drops
//                 the event without an answer;
//   Steady        raced against both; such a change is waited out;
//   Direct        not raced: only the queue's answer ends it;
//   ShutdownEnds  raced, and any change of the watch ends the session with Shutdown.
enum class HandOverRace : std::uint8_t { Raced, Steady, Direct, ShutdownEnds };

// The set of the listener's event executor (dispatch/listener_event_executor.hpp) an
// event runs in:
//   Inline  run inside the executor itself, awaited before the next event is taken;
//   Direct  a task of the `direct` set, without a handler slot: the kinds whose work
//           lends no permit back, so waiting for one could hold up the others;
//   Share   a task of the `share` set, without a slot: a batch of share submissions (a
//           share query of the same kind takes the slot);
//   Slot    a task of the `slot` set, which first takes one of the executor's handler
//           slot permits.
enum class EventLane : std::uint8_t { Inline, Direct, Share, Slot };

// Whether the session runs the event in its own task, on its loop's inline lane
// (runtime/inline_event_lane.hpp), while a permit of that lane's slot is free at once,
// instead of handing it over and waiting for the answer: only an event that does its
// whole work without waiting for storage or another task.
//   Never      always handed over;
//   Always     every event of the row;
//   PlainLine  a channel line that is no in-band command (its text does not start with
//              '>') and carries no rich text (which makes the event read a setting).
enum class InSession : std::uint8_t { Never, Always, PlainLine };

// What a session without a registered handle meets:
//   EndsSession    the session ends with Io;
//   NotNeeded      the event is handed over all the same;
//   SilentWithout  the frame is dropped: nothing sent, the session goes on.
enum class RegistrationGate : std::uint8_t { EndsSession, NotNeeded, SilentWithout };

// How the executor refuses a requester below a row's minimum level: "permission denied"
//   Notice            as a notice from the event's route when its frame came through one
//                     (a channel, a service pseudo-user), else as a 404; nothing while
//                     the requester's ERROR notices are off and there is no route;
//   NoticeWhileShown  the same, but nothing at all, route or not, while the requester's
//                     ERROR notices are off (the friend and block lists);
//   ErrorMessage      as a 404 whatever the route (the operation answers no route);
//                     nothing while the requester's ERROR notices are off.
enum class LevelRefusal : std::uint8_t { Notice, NoticeWhileShown, ErrorMessage };

// One row (see the file comment).
struct ClientMessage {
  ClientMessageTypes types;
  SessionEventKind kind;
  ClientFrameCheck decoder = nullptr;
  Malformed malformed{};
  EventContent content = EventContent::Frame;
  HandOver hand_over = HandOver::Reply;
  HandOverRace race = HandOverRace::Raced;
  RegistrationGate gate = RegistrationGate::EndsSession;
  EventLane lane = EventLane::Slot;
  InSession in_session = InSession::Never;
  bool ends_in_call = false;
  bool keeps_note = true;
  bool flush = false;
  std::optional<UserLevel> minimum_level{};
  LevelRefusal below_level = LevelRefusal::Notice;
  std::optional<UserLevel> raw_frames_from{};
};

namespace client_message_rows {

using Type = protocol::MessageType;
using Kind = SessionEventKind;
using Level = UserLevel;
using Race = HandOverRace;
using Gate = RegistrationGate;
using Lane = EventLane;
using Refused = LevelRefusal;
using protocol::decode_data_port_change;
using protocol::decode_data_port_request;
using protocol::decode_direct_browse;
using protocol::decode_global_user_list;
using protocol::decode_hotlist_message;
using protocol::decode_ignore_message;
using protocol::decode_link_speed_change;
using protocol::decode_who_was_request;
using protocol::decode_channel_line;
using protocol::decode_whois_request;
using protocol::decode_data_port_error;
using protocol::decode_change_password;
using protocol::decode_config_variable_request;
using protocol::decode_server_console_list_request;
using protocol::decode_allowed_list_request;
using protocol::decode_client_blocklist_request;
using protocol::decode_remote_config_variable_request;
using protocol::decode_remote_config_variable_all_request;
using protocol::decode_filename_block_request;
using protocol::decode_reboot_request;
using protocol::decode_ping_message;
using protocol::decode_private_message;
using protocol::decode_queue_limit;
using protocol::decode_transfer_request;

inline constexpr Malformed kInvalidArguments = refusal(Kind::InvalidArgumentsNotice);

inline constexpr ClientMessage kRows[] = {
    // A user's own settings, lists and account.
    {.types = {Type::Cloak}, .kind = Kind::Cloak},
    {.types = {Type::UserModeRequest}, .kind = Kind::UserMode},
    {.types = {Type::HotlistAdd, Type::HotlistInitialList, Type::HotlistRemove},
     .kind = Kind::Hotlist,
     .decoder = reads<decode_hotlist_message>,
     .malformed = kInvalidArguments},
    {.types = {Type::ChangePassword},
     .kind = Kind::PasswordChange,
     .decoder = reads<decode_change_password>,
     .malformed = kInvalidArguments,
     .lane = Lane::Direct},
    {.types = {Type::LinkSpeedChange},
     .kind = Kind::SpeedChange,
     .decoder = reads<decode_link_speed_change>,
     .malformed = refusal(Kind::InvalidSpeedNotice)},
    {.types = {Type::DataPortChange},
     .kind = Kind::DataPortChange,
     .decoder = reads<decode_data_port_change>,
     .malformed = kInvalidArguments},
    {.types = {Type::IgnoreList, Type::IgnoreAdd, Type::IgnoreRemove, Type::IgnoreClear},
     .kind = Kind::IgnoreList,
     .decoder = reads<decode_ignore_message>,
     .malformed = kInvalidArguments,
     .hand_over = HandOver::Stream},
    {.types = {Type::Ghost}, .kind = Kind::Ghost, .lane = Lane::Direct},
    {.types = {Type::RegisterUser}, .kind = Kind::RegisterAccount, .race = Race::ShutdownEnds,
     .lane = Lane::Direct},

    // Operator and account commands. 821 and 822 go over whatever their words: the
    // runtime counts them.
    {.types = {Type::AlterPassword}, .kind = Kind::AlterPassword, .race = Race::Direct,
     .lane = Lane::Direct, .keeps_note = false},
    {.types = {Type::SetUserLevel}, .kind = Kind::SetUserLevel, .lane = Lane::Direct},
    {.types = {Type::KillUser}, .kind = Kind::UserKill},
    {.types = {Type::Muzzle, Type::Unmuzzle, Type::MuzzleToggle}, .kind = Kind::UserMuzzle,
     .race = Race::Direct},
    {.types = {Type::NukeUser}, .kind = Kind::UserNuke},
    // Keeps the note: a `>raw 8124` typed in a channel is answered in that channel.
    {.types = {Type::Unregister}, .kind = Kind::Unregister},
    {.types = {Type::SetServerPasswords}, .kind = Kind::ServerPasswordsReset,
     .race = Race::Direct},
    {.types = {Type::RedirectClient}, .kind = Kind::UserRedirect},
    {.types = {Type::CycleClient}, .kind = Kind::UserCycle},
    {.types = {Type::BanAdd, Type::BanRemove, Type::BanListEnd, Type::TimedBanAdd,
               Type::BanChange},
     .kind = Kind::BanList,
     .race = Race::Direct},
    {.types = {Type::DataPortRequest, Type::LinkSpeedRequest},
     .kind = Kind::PrivilegedTargetMutation,
     .decoder = reads<decode_data_port_request>,
     .malformed = kNotClaimed},
    {.types = {Type::ServerConnect, Type::ServerDisconnect, Type::ServerKill,
               Type::ServerRemove},
     .kind = Kind::ServerControl,
     .race = Race::ShutdownEnds},

    // Questions about users.
    {.types = {Type::Whois},
     .kind = Kind::Whois,
     .decoder = reads<decode_whois_request>,
     .malformed = refusal(Kind::WhoisInvalidArguments),
     .race = Race::Steady},
    {.types = {Type::WhoWas},
     .kind = Kind::WhoWas,
     .decoder = reads<decode_who_was_request>,
     .malformed = refusal(Kind::WhoisInvalidArguments),
     .race = Race::Steady},
    {.types = {Type::LinkSpeedQuery},
     .kind = Kind::UserSpeed,
     .decoder = has_payload,
     .malformed = kInvalidArguments},
    {.types = {Type::ShowServer}, .kind = Kind::WhichServer},
    {.types = {Type::GlobalUserList},
     .kind = Kind::GlobalUserList,
     .decoder = reads_text<decode_global_user_list>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Moderator},

    // Private messages and broadcasts.
    {.types = {Type::PrivateMessage},
     .kind = Kind::PrivateMessage,
     .decoder = reads<decode_private_message>,
     .malformed = kInvalidArguments,
     .content = EventContent::PrivateMessageReading,
     .in_session = InSession::Always,
     .ends_in_call = true,
     .flush = true},
    // Refused as its own replies are, through the route it came by, though the session
    // handler's account of it calls the refusal an error message: an ">admin servermsg"
    // typed in a channel is answered in that channel.
    {.types = {Type::AnonymousPrivateMessage}, .kind = Kind::AnonymousPrivateMessage,
     .flush = true, .minimum_level = Level::Elite},
    {.types = {Type::Wallop}, .kind = Kind::Wallop, .flush = true,
     .minimum_level = Level::Moderator, .below_level = Refused::ErrorMessage},
    {.types = {Type::Announce}, .kind = Kind::Announcement, .flush = true,
     .minimum_level = Level::Admin, .below_level = Refused::ErrorMessage},
    {.types = {Type::UserPing, Type::UserPong},
     .kind = Kind::UserPing,
     .decoder = reads<decode_ping_message>,
     .malformed = kInvalidArguments,
     .flush = true},
    {.types = {Type::MsgServList, Type::MsgServDeliverUnread, Type::MsgServSend,
               Type::MsgServDelete, Type::MsgServClear},
     .kind = Kind::MsgServCommand,
     .content = EventContent::SessionText,
     .race = Race::Steady,
     .keeps_note = false},

    // Transfers and browses between users.
    {.types = {Type::DownloadRequest, Type::AlternateDownloadRequest, Type::UploadAccept,
               Type::UploadRefused},
     .kind = Kind::P2pDelivery,
     .decoder = reads<decode_transfer_request>,
     .malformed = refusal_with_frame(Kind::P2pDeliveryInvalidArguments),
     .race = Race::Steady,
     .keeps_note = false},
    {.types = {Type::QueueLimit},
     .kind = Kind::QueueLimit,
     .decoder = reads<decode_queue_limit>,
     .malformed = refusal_with_frame(Kind::QueueLimitInvalidArguments),
     .race = Race::Steady,
     .keeps_note = false},
    {.types = {Type::DirectBrowseRequest, Type::DirectBrowseAccept},
     .kind = Kind::DirectBrowse,
     .decoder = reads<decode_direct_browse>,
     .malformed = refusal(Kind::DirectBrowseInvalidArguments),
     .race = Race::Steady,
     .keeps_note = false},
    {.types = {Type::DownloadStarted, Type::DownloadComplete, Type::UploadStarted,
               Type::UploadComplete, Type::TransferStatusReport, Type::UserStatisticsQuery},
     .kind = Kind::TransferStatus,
     .race = Race::Steady,
     .keeps_note = false},
    {.types = {Type::DataPortError},
     .kind = Kind::DataPortError,
     .decoder = reads<decode_data_port_error>,
     .malformed = kInvalidArguments,
     .flush = true},

    // Channels: membership, lists, settings, moderation and text. The commands without a
    // decoder go over malformed too: the runtime reads them and answers a malformed one.
    // A setting, a kick or an invitation typed as a raw frame keeps its channel as its
    // note, so it is answered in that channel as the '>' command and ChanServ's are.
    {.types = {Type::ChannelJoin}, .kind = Kind::ChannelJoin,
     .hand_over = HandOver::Membership, .race = Race::Steady, .keeps_note = false},
    {.types = {Type::ChannelPart}, .kind = Kind::ChannelPart,
     .hand_over = HandOver::Membership, .race = Race::Steady, .keeps_note = false},
    {.types = {Type::ChannelNames}, .kind = Kind::ChannelNamesList, .keeps_note = false},
    {.types = {Type::FullChannelListEnd}, .kind = Kind::FullChannelList},
    {.types = {Type::ChannelListEnd}, .kind = Kind::ChannelListRequest},
    {.types = {Type::ChannelLevel}, .kind = Kind::ChannelLevel, .race = Race::Steady},
    {.types = {Type::ChannelTopic}, .kind = Kind::ChannelTopic, .race = Race::Steady},
    {.types = {Type::ChannelLimit}, .kind = Kind::ChannelLimit, .race = Race::Steady},
    {.types = {Type::ChannelKick}, .kind = Kind::ChannelKick, .race = Race::Steady},
    {.types = {Type::ChannelInvite, Type::ChannelInviteCommand}, .kind = Kind::ChannelInvite,
     .race = Race::Steady},
    {.types = {Type::ChannelInviteForget}, .kind = Kind::ForgetInvitation,
     .content = EventContent::Nothing, .race = Race::Steady, .keeps_note = false},
    {.types = {Type::ChannelCreate}, .kind = Kind::ChannelCreate, .keeps_note = false,
     .flush = true, .minimum_level = Level::Moderator},
    {.types = {Type::ChannelClear}, .kind = Kind::ChannelClear, .flush = true,
     .minimum_level = Level::Moderator},
    {.types = {Type::ChannelDrop}, .kind = Kind::ChannelDrop, .flush = true,
     .minimum_level = Level::Moderator},
    {.types = {Type::ChannelVoice, Type::ChannelUnvoice}, .kind = Kind::ChannelVoice,
     .flush = true},
    {.types = {Type::ChannelModeChange}, .kind = Kind::ChannelMode, .flush = true},
    {.types = {Type::ChannelBanList, Type::ChannelBanAdd, Type::ChannelBanRemove,
               Type::ChannelBanClear, Type::ChannelBanAddress},
     .kind = Kind::ChannelBan,
     .flush = true},
    {.types = {Type::ChannelOp, Type::ChannelDeop}, .kind = Kind::ChannelOperatorMutation,
     .flush = true},
    {.types = {Type::ChannelPublicSend, Type::ChannelPublic},
     .kind = Kind::ChannelText,
     .decoder = reads<decode_channel_line>,
     .malformed = kDropped,
     .content = EventContent::ChannelLineReading,
     .in_session = InSession::PlainLine,
     .flush = true,
     // Any member of the channel: the typed frame is then handled as if the client had
     // sent it, so every operation still weighs the sender's own level.
     .raw_frames_from = Level::Leech},
    {.types = {Type::ChannelEmote}, .kind = Kind::ChannelEmote, .flush = true},
    {.types = {Type::ChannelWallop}, .kind = Kind::ChannelWallop, .flush = true},
    {.types = {Type::ChannelOperatorEmote}, .kind = Kind::ChannelOperatorEmote, .flush = true},

    // The server, its settings and its links. 214 is answered without a session handle;
    // 10115 and 10118 are dropped without one. The version, statistics and pings carry
    // no note: their answers are never routed.
    {.types = {Type::ServerStats}, .kind = Kind::ServerStats, .gate = Gate::NotNeeded,
     .keeps_note = false},
    {.types = {Type::ServerVersion}, .kind = Kind::ServerVersion, .keeps_note = false},
    {.types = {Type::UsageStats}, .kind = Kind::UsageStats, .gate = Gate::SilentWithout,
     .minimum_level = Level::Moderator, .below_level = Refused::ErrorMessage},
    {.types = {Type::ClientVersionStats}, .kind = Kind::ClientVersionStats,
     .gate = Gate::SilentWithout},
    {.types = {Type::ServerPing}, .kind = Kind::ServerPing, .keeps_note = false},
    {.types = {Type::LinkPing}, .kind = Kind::PingAll, .keeps_note = false,
     .minimum_level = Level::Moderator, .below_level = Refused::ErrorMessage},
    {.types = {Type::LinkedServerList}, .kind = Kind::LinkedServerList},
    {.types = {Type::LinkRoutes}, .kind = Kind::LinkRoutes, .minimum_level = Level::Moderator},
    {.types = {Type::ServerConsoleList},
     .kind = Kind::ServerConsoleList,
     .decoder = reads<decode_server_console_list_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Moderator},
    {.types = {Type::ConfigVariable},
     .kind = Kind::ConfigVariable,
     .decoder = reads<decode_config_variable_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Admin},
    {.types = {Type::RemoteConfigVariable},
     .kind = Kind::RemoteConfigVariable,
     .decoder = reads<decode_remote_config_variable_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Admin},
    {.types = {Type::RemoteConfigVariableAll},
     .kind = Kind::RemoteConfigVariableAll,
     .decoder = reads<decode_remote_config_variable_all_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Admin},
    {.types = {Type::RestartServer, Type::RestartServerCommand}, .kind = Kind::SelfRestart,
     .minimum_level = Level::Elite},
    {.types = {Type::RebootRequest},
     .kind = Kind::ForcedReboot,
     .decoder = reads<decode_reboot_request>,
     .malformed = kNotClaimed},
    // The friend and block lists say nothing at all to a requester below their level
    // who switched error notices off, even through a route.
    {.types = {Type::Friends}, .kind = Kind::Friend, .race = Race::Direct,
     .minimum_level = Level::Admin, .below_level = Refused::NoticeWhileShown},
    {.types = {Type::FilenameBlockAdd, Type::FilenameBlockRemove, Type::FilenameBlockList},
     .kind = Kind::FilenameBlocklist,
     .decoder = reads<decode_filename_block_request>,
     .malformed = kNotClaimed,
     .race = Race::Direct,
     .minimum_level = Level::Admin,
     .below_level = Refused::NoticeWhileShown},
    {.types = {Type::AllowedList},
     .kind = Kind::AllowedList,
     .decoder = reads<decode_allowed_list_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Admin,
     .below_level = Refused::NoticeWhileShown},
    {.types = {Type::ClientBlockList},
     .kind = Kind::ClientBlocklist,
     .decoder = reads<decode_client_blocklist_request>,
     .malformed = kNotClaimed,
     .minimum_level = Level::Moderator,
     .below_level = Refused::NoticeWhileShown},
};

} // namespace client_message_rows

// The table.
inline constexpr auto& kClientMessages = client_message_rows::kRows;
inline constexpr std::size_t kClientMessageCount = std::size(client_message_rows::kRows);

// An event kind that no row raises, and the set of the executor it runs in.
struct KindRaisedOutsideTheTable {
  SessionEventKind kind;
  EventLane lane = EventLane::Slot;
};

// The event kinds that no row raises, and who raises each: the session and its
// neighbours, outside the table.
inline constexpr KindRaisedOutsideTheTable kKindsRaisedOutsideTheTable[] = {
    // The login phase (session driver).
    {.kind = SessionEventKind::Login, .lane = EventLane::Direct},
    // The login phase's checks, and the password check after login (session routing).
    {.kind = SessionEventKind::NicknameCheck},
    {.kind = SessionEventKind::PasswordCheck, .lane = EventLane::Direct},
    // A second login after login (session hand-off).
    {.kind = SessionEventKind::AlreadyLoggedIn},
    // The share family (the session's share path).
    {.kind = SessionEventKind::ShareCommand, .lane = EventLane::Share},
    // The message of the day after the post-login delay (session routing).
    {.kind = SessionEventKind::Motd},
    // The extension protocol's settings query.
    {.kind = SessionEventKind::XkpSettings},
    // A connection refused at the session limit.
    {.kind = SessionEventKind::Noop, .lane = EventLane::Inline},
};

namespace client_message_detail {

// Every kind the rows and the list name is one kSessionEventKindCount counts.
constexpr bool kinds_counted() {
  constexpr auto counted = [](SessionEventKind kind) {
    return static_cast<std::size_t>(kind) < kSessionEventKindCount;
  };
  return std::all_of(std::begin(kClientMessages), std::end(kClientMessages),
                     [&](const ClientMessage& row) { return counted(row.kind); }) &&
         std::all_of(
             std::begin(kKindsRaisedOutsideTheTable), std::end(kKindsRaisedOutsideTheTable),
             [&](const KindRaisedOutsideTheTable& outside) { return counted(outside.kind); });
}
static_assert(kinds_counted(), "an event kind lies after Noop, the last, which "
                               "kSessionEventKindCount counts to: put the new kind before Noop");

inline constexpr std::uint8_t kNoRow = 0xFF;
static_assert(kClientMessageCount < kNoRow, "row numbers are kept in one byte");

struct ClaimedType {
  std::uint16_t type = 0;
  std::uint8_t row = kNoRow;
};

constexpr std::size_t claimed_type_count() {
  std::size_t count = 0;
  for (const ClientMessage& row : kClientMessages) {
    count += row.types.count;
  }
  return count;
}

// Every claimed type with its row, sorted by type: a frame's row is found by a binary
// search, with no walk over the rows.
inline constexpr auto kClaimedTypes = [] {
  std::array<ClaimedType, claimed_type_count()> claimed{};
  std::size_t used = 0;
  for (std::size_t index = 0; index < kClientMessageCount; ++index) {
    for (std::size_t t = 0; t < kClientMessages[index].types.count; ++t) {
      claimed.at(used++) =
          ClaimedType{kClientMessages[index].types.values.at(t), static_cast<std::uint8_t>(index)};
    }
  }
  std::sort(claimed.begin(), claimed.end(),
            [](const ClaimedType& a, const ClaimedType& b) { return a.type < b.type; });
  return claimed;
}();

// The row of each event kind, by kind number.
inline constexpr auto kRowOfKind = [] {
  std::array<std::uint8_t, kSessionEventKindCount> rows{};
  rows.fill(kNoRow);
  for (std::size_t index = 0; index < kClientMessageCount; ++index) {
    rows.at(static_cast<std::size_t>(kClientMessages[index].kind)) =
        static_cast<std::uint8_t>(index);
  }
  return rows;
}();

// The lane of each event kind, by kind number: its row's, or the one it has where it is
// raised outside the table; a row's refusal and the raw frame check take the slot.
inline constexpr auto kLaneOfKind = [] {
  std::array<EventLane, kSessionEventKindCount> lanes{};
  lanes.fill(EventLane::Slot);
  for (const ClientMessage& row : kClientMessages) {
    lanes.at(static_cast<std::size_t>(row.kind)) = row.lane;
  }
  for (const KindRaisedOutsideTheTable& outside : kKindsRaisedOutsideTheTable) {
    lanes.at(static_cast<std::size_t>(outside.kind)) = outside.lane;
  }
  return lanes;
}();

} // namespace client_message_detail

// The row that claims a frame of `type`; null when none does.
[[nodiscard]] constexpr const ClientMessage* client_message(std::uint16_t type) noexcept {
  using client_message_detail::ClaimedType;
  const auto& claimed = client_message_detail::kClaimedTypes;
  const auto* found =
      std::lower_bound(claimed.begin(), claimed.end(), type,
                       [](const ClaimedType& entry, std::uint16_t wanted) { return entry.type < wanted; });
  if (found == claimed.end() || found->type != type) {
    return nullptr;
  }
  return &kClientMessages[found->row];
}

// The event kind a client message of `type` runs as when a command stands for it (an
// in-band '>' command, an administration action): its row's kind; Noop, which answers
// nothing, for a type without a row (no such command names one).
[[nodiscard]] constexpr SessionEventKind client_message_kind(std::uint16_t type) noexcept {
  const ClientMessage* row = client_message(type);
  return row == nullptr ? SessionEventKind::Noop : row->kind;
}

// The set of the listener's event executor an event of `kind` runs in (Slot for a value
// beyond the kinds). A Share kind's share queries take the slot all the same: only its
// submissions run in the share set.
[[nodiscard]] constexpr EventLane event_lane_of(SessionEventKind kind) noexcept {
  const auto number = static_cast<std::size_t>(kind);
  return number < kSessionEventKindCount ? client_message_detail::kLaneOfKind[number]
                                         : EventLane::Slot;
}

// Whether the session runs an event of `row` itself (InSession); `line` is the text of a
// channel line as the row's decoder read it.
[[nodiscard]] constexpr bool runs_in_session(const ClientMessage& row,
                                             std::string_view line = {}) noexcept {
  switch (row.in_session) {
  case InSession::Never:
    return false;
  case InSession::Always:
    return true;
  case InSession::PlainLine:
    break;
  }
  return !line.starts_with('>') && !protocol::carries_rich_text(line);
}

// Whether the row of `kind` says its events may end in the call (`.ends_in_call`); false
// for a kind without a row.
[[nodiscard]] constexpr bool ends_in_call(SessionEventKind kind) noexcept {
  const auto number = static_cast<std::size_t>(kind);
  if (number >= kSessionEventKindCount) {
    return false;
  }
  const std::uint8_t row = client_message_detail::kRowOfKind[number];
  return row != client_message_detail::kNoRow && kClientMessages[row].ends_in_call;
}

// The minimum level of a kind's row and how one below it is refused.
struct LevelGate {
  UserLevel minimum = UserLevel::Leech;
  LevelRefusal below = LevelRefusal::Notice;
};

namespace client_message_detail {

// The gate of each event kind, by kind number: none for a kind whose row names no level
// and for the kinds without a row.
inline constexpr auto kLevelGateOfKind = [] {
  std::array<std::optional<LevelGate>, kSessionEventKindCount> gates{};
  for (const ClientMessage& row : kClientMessages) {
    if (row.minimum_level) {
      gates.at(static_cast<std::size_t>(row.kind)) =
          LevelGate{.minimum = *row.minimum_level, .below = row.below_level};
    }
  }
  return gates;
}();

} // namespace client_message_detail

// The level gate of `kind`'s row; none when the row names no minimum level, and for a
// kind without a row (or a value beyond the kinds).
[[nodiscard]] constexpr std::optional<LevelGate> level_gate_of(SessionEventKind kind) noexcept {
  const auto number = static_cast<std::size_t>(kind);
  return number < kSessionEventKindCount ? client_message_detail::kLevelGateOfKind[number]
                                         : std::nullopt;
}

namespace client_message_detail {

constexpr bool raised_outside(SessionEventKind kind) {
  return std::find_if(std::begin(kKindsRaisedOutsideTheTable),
                      std::end(kKindsRaisedOutsideTheTable),
                      [kind](const KindRaisedOutsideTheTable& outside) {
                        return outside.kind == kind;
                      }) != std::end(kKindsRaisedOutsideTheTable);
}

// Each kind raised outside the table is listed once.
constexpr bool each_outside_kind_listed_once() {
  for (std::size_t i = 0; i < std::size(kKindsRaisedOutsideTheTable); ++i) {
    for (std::size_t j = i + 1; j < std::size(kKindsRaisedOutsideTheTable); ++j) {
      if (kKindsRaisedOutsideTheTable[i].kind == kKindsRaisedOutsideTheTable[j].kind) {
        return false;
      }
    }
  }
  return true;
}

// Each type is claimed by one row only.
constexpr bool each_type_has_one_row() {
  for (std::size_t i = 1; i < kClaimedTypes.size(); ++i) {
    if (kClaimedTypes.at(i - 1).type == kClaimedTypes.at(i).type) {
      return false;
    }
  }
  return true;
}

// Each row claims a type and raises its own kind, one no other row raises and none that
// is raised outside the table.
constexpr bool each_row_has_its_own_kind() {
  for (std::size_t i = 0; i < kClientMessageCount; ++i) {
    const ClientMessage& row = kClientMessages[i];
    if (row.types.count == 0 || raised_outside(row.kind) ||
        kRowOfKind.at(static_cast<std::size_t>(row.kind)) != i) {
      return false;
    }
  }
  return true;
}

// Every event kind has a source: a row, a row's refusal, the raw frame check, or the
// list of kinds raised outside the table.
constexpr bool every_kind_is_raised() {
  for (std::size_t number = 0; number < kSessionEventKindCount; ++number) {
    const auto kind = static_cast<SessionEventKind>(number);
    bool raised = kRowOfKind.at(number) != kNoRow || raised_outside(kind);
    for (const ClientMessage& row : kClientMessages) {
      raised = raised || (row.malformed.fate == Malformed::Fate::Refused && row.malformed.refusal == kind) ||
               (row.raw_frames_from && kind == SessionEventKind::ChannelMemberName);
    }
    if (!raised) {
      return false;
    }
  }
  return true;
}

static_assert(each_type_has_one_row(), "a message type is claimed by two rows");
static_assert(each_row_has_its_own_kind(), "a row shares its kind or claims no type");
static_assert(every_kind_is_raised(), "an event kind has no row nor other source");
// An event that may end in the session's call is one the session runs itself, and one
// whose row names no level: the form that ends in the call passes no level gate.
constexpr bool only_session_runs_end_in_call() {
  return std::none_of(std::begin(kClientMessages), std::end(kClientMessages),
                      [](const ClientMessage& row) {
                        return row.ends_in_call &&
                               (row.in_session == InSession::Never || row.minimum_level);
                      });
}

// A refusal form is named only beside a level.
constexpr bool refusals_have_levels() {
  return std::none_of(std::begin(kClientMessages), std::end(kClientMessages),
                      [](const ClientMessage& row) {
                        return !row.minimum_level && row.below_level != LevelRefusal::Notice;
                      });
}

// A row read as a channel line is the one whose raw frames the session checks, and the
// only one run in the session only while plain.
constexpr bool channel_lines_agree() {
  for (const ClientMessage& row : kClientMessages) {
    const bool line = row.content == EventContent::ChannelLineReading;
    if (line != row.raw_frames_from.has_value() ||
        line != (row.in_session == InSession::PlainLine)) {
      return false;
    }
  }
  return true;
}

static_assert(only_session_runs_end_in_call(),
              "a row ends in the call but is handed over, or names a level");
static_assert(refusals_have_levels(), "a row names a level refusal but no level");
static_assert(channel_lines_agree(), "a channel line row lacks its reading, raw frames or plain run");
static_assert(each_outside_kind_listed_once(), "a kind raised outside the table is listed twice");

} // namespace client_message_detail

} // namespace kestrum
