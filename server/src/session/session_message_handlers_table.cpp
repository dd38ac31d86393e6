#include "session/session_message_handlers_table.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "protocol/channel_text.hpp"
#include "protocol/data_port_error.hpp"
#include "protocol/data_port.hpp"
#include "protocol/global_user_list.hpp"
#include "protocol/hotlist.hpp"
#include "protocol/ignore_list.hpp"
#include "protocol/login.hpp"
#include "protocol/message_type.hpp"
#include "protocol/payload_request.hpp"
#include "protocol/private_message.hpp"
#include "protocol/raw_frame_command.hpp"
#include "protocol/reboot_request.hpp"
#include "protocol/session_text.hpp"
#include "protocol/user_ping.hpp"

namespace kestrum {
namespace {

using protocol::Frame;
using protocol::MessageType;
using protocol::wire;
using EventKind = SessionEventKind;

SessionMessagePlan plan_hand_over(EventKind kind, const Frame& frame) {
  SessionMessagePlan plan;
  plan.step = HandlerStep::HandOver;
  plan.event.emplace(kind, FrameEventContent{frame});
  return plan;
}

// g++ 12 at -O3 reports the settings alternative's optional, which an event made with
// no content never holds, as maybe unset where the event is built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
SessionMessagePlan refuse_with(EventKind kind) {
  SessionMessagePlan plan;
  plan.step = HandlerStep::HandOver;
  plan.event.emplace(kind, std::monostate{});
  return plan;
}
#pragma GCC diagnostic pop

SessionMessagePlan refuse_malformed() {
  return refuse_with(EventKind::InvalidArgumentsNotice);
}

// The whole payload is the request: claimed by the type alone.
template <EventKind kKind>
SessionMessagePlan whole_frame(const SessionMessageInput& input) {
  return plan_hand_over(kKind, input.frame);
}

// The whole payload is the request, as the row's decoder reads it: claimed when the
// decoder knows the type.
template <EventKind kKind, auto kDecode>
SessionMessagePlan whole_payload(const SessionMessageInput& input) {
  if (!kDecode(input.frame)) {
    return SessionMessagePlan{};
  }
  return plan_hand_over(kKind, input.frame);
}

// Claimed whatever the decoder says; a payload it refuses becomes kind 20.
template <EventKind kKind, auto kDecode>
SessionMessagePlan decoded_or_refused(const SessionMessageInput& input) {
  if (kDecode(input.frame).is_parsed()) {
    return plan_hand_over(kKind, input.frame);
  }
  return refuse_malformed();
}

// 205: the event carries the reading with the frame, so the runtime does not read the
// frame again; a payload the decoder refuses becomes kind 20.
SessionMessagePlan private_message(const SessionMessageInput& input) {
  const auto decoded = protocol::decode_private_message(input.frame);
  // One plan returned from every branch: it is built in the caller's place, never moved.
  SessionMessagePlan plan = decoded.is_parsed() ? SessionMessagePlan{} : refuse_malformed();
  if (decoded.is_parsed()) {
    plan.step = HandlerStep::HandOver;
    plan.event.emplace(EventKind::PrivateMessage,
                       PrivateMessageContent{input.frame, decoded.value()});
  }
  return plan;
}

// A privileged 613 or 625: its decoder never refuses one.
SessionMessagePlan data_port_request(const SessionMessageInput& input) {
  if (!protocol::decode_data_port_request(input.frame)) {
    return SessionMessagePlan{};
  }
  return plan_hand_over(EventKind::PrivilegedTargetMutation, input.frame);
}

// 700: a speed the decoder refuses gets the runtime's invalid-speed notice.
SessionMessagePlan own_link_speed(const SessionMessageInput& input) {
  if (protocol::decode_link_speed_change(input.frame).is_parsed()) {
    return plan_hand_over(EventKind::SpeedChange, input.frame);
  }
  return refuse_with(EventKind::InvalidSpeedNotice);
}

// 600: a name is needed; 10119 goes over whatever its payload.
SessionMessagePlan user_location_query(const SessionMessageInput& input) {
  if (input.frame.message_type == wire(MessageType::LinkSpeedQuery)) {
    return input.frame.payload.empty() ? refuse_malformed()
                                       : plan_hand_over(EventKind::UserSpeed, input.frame);
  }
  return plan_hand_over(EventKind::WhichServer, input.frame);
}

// 831: claimed only when the request reads as text in the session's encoding; any
// other 831 goes on down the chain, which no later row takes.
SessionMessagePlan global_user_list(const SessionMessageInput& input) {
  if (!protocol::decode_global_user_list(input.frame, input.utf8).is_parsed()) {
    return SessionMessagePlan{};
  }
  return plan_hand_over(EventKind::GlobalUserList, input.frame);
}

// 600 needs a name, 10119 goes over whatever its payload, and so does 8119.
SessionMessagePlan location_or_alias_query(const SessionMessageInput& input) {
  if (input.frame.message_type == wire(MessageType::LinkRoutes)) {
    return plan_hand_over(EventKind::LinkRoutes, input.frame);
  }
  return user_location_query(input);
}

// 214, 801, 10112, 10115 and 10118: questions about the server itself. 214 is answered
// without a session handle; 10115 and 10118 are dropped without one.
SessionMessagePlan server_information(const SessionMessageInput& input) {
  const std::uint16_t type = input.frame.message_type;
  if (type == wire(MessageType::ServerStats)) {
    SessionMessagePlan plan = plan_hand_over(EventKind::ServerStats, input.frame);
    plan.gate = RegistrationGate::NotNeeded;
    return plan;
  }
  if (type == wire(MessageType::ServerVersion)) {
    return plan_hand_over(EventKind::ServerVersion, input.frame);
  }
  if (type == wire(MessageType::LinkedServerList)) {
    return plan_hand_over(EventKind::LinkedServerList, input.frame);
  }
  SessionMessagePlan plan = plan_hand_over(
      type == wire(MessageType::UsageStats) ? EventKind::UsageStats : EventKind::ClientVersionStats,
      input.frame);
  plan.gate = RegistrationGate::SilentWithout;
  return plan;
}

// The server version, statistics and pings carry no frame note: their answers are never
// routed.
bool server_information_keeps_note(std::uint16_t type) noexcept {
  return type == wire(MessageType::LinkedServerList) || type == wire(MessageType::UsageStats) ||
         type == wire(MessageType::ClientVersionStats);
}

SessionMessagePlan broadcast_text(const SessionMessageInput& input) {
  return plan_hand_over(input.frame.message_type == wire(MessageType::Wallop)
                            ? EventKind::Wallop
                            : EventKind::Announcement,
                        input.frame);
}

// 320 to 326: the runtime answers with a frame stream; an add or remove without a name
// gets the malformed refusal.
SessionMessagePlan ignore_list(const SessionMessageInput& input) {
  if (!protocol::decode_ignore_message(input.frame).is_parsed()) {
    return refuse_malformed();
  }
  SessionMessagePlan plan = plan_hand_over(EventKind::IgnoreList, input.frame);
  plan.step = HandlerStep::StreamHandOver;
  return plan;
}

SessionMessagePlan public_text(const SessionMessageInput& input) {
  const auto decoded = protocol::decode_message_402(input.frame);
  if (!decoded.is_parsed()) {
    SessionMessagePlan dropped;
    dropped.step = HandlerStep::Drop;
    return dropped;
  }
  if (!input.frame_note && may_send_raw_frames(input.level)) {
    if (const auto raw = protocol::parse_raw_frame_command(decoded.value().text)) {
      SessionMessagePlan plan;
      plan.step = HandlerStep::RawFrameCheck;
      plan.event.emplace(EventKind::ChannelMemberName,
                         TextEventContent{protocol::decode_session_text_lossy(
                             input.utf8, decoded.value().channel)});
      plan.raw = Frame{raw->message_type, input.frame.payload.slice_of(raw->payload)};
      return plan;
    }
  }
  return plan_hand_over(EventKind::ChannelText, input.frame);
}

using Planner = SessionMessagePlan (*)(const SessionMessageInput&);

struct ChainRow {
  std::array<std::uint16_t, 5> types{};
  std::size_t type_count = 0;
  Planner plan = nullptr;
  bool flush = false;
  HandOverRace race = HandOverRace::Raced;
  bool keeps_note = true; // the event carries the frame's note (see also the server queries)
};

// The rows in the chain's order (see the header). Decoders accept only their own types,
// so a row's types are the types its decoder recognises.
constexpr std::array<ChainRow, 56> kChain{{
    {{wire(MessageType::Cloak)}, 1, whole_frame<EventKind::Cloak>, false},
    {{wire(MessageType::UserModeRequest)}, 1, whole_frame<EventKind::UserMode>, false},
    {{wire(MessageType::HotlistAdd), wire(MessageType::HotlistInitialList),
      wire(MessageType::HotlistRemove)},
     3,
     decoded_or_refused<EventKind::Hotlist, protocol::decode_hotlist_message>,
     false},
    {{wire(MessageType::ChangePassword)},
     1,
     decoded_or_refused<EventKind::PasswordChange, protocol::decode_message_701>,
     false},
    {{wire(MessageType::AlterPassword)}, 1, whole_frame<EventKind::AlterPassword>, false,
     HandOverRace::Direct, false},
    {{wire(MessageType::SetUserLevel)}, 1, whole_frame<EventKind::SetUserLevel>, false},
    {{wire(MessageType::KillUser)}, 1, whole_frame<EventKind::UserKill>, false},
    {{wire(MessageType::Muzzle), wire(MessageType::Unmuzzle), wire(MessageType::Muzzle8108)},
     3,
     whole_frame<EventKind::UserMuzzle>,
     false,
     HandOverRace::Direct},
    {{wire(MessageType::NukeUser)}, 1, whole_frame<EventKind::UserNuke>, false},
    {{wire(MessageType::Message8120)}, 1, whole_frame<EventKind::Ghost>, false},
    {{wire(MessageType::Unregister)}, 1, whole_frame<EventKind::Unregister>, false,
     HandOverRace::Raced, false},
    {{wire(MessageType::SetServerPasswords)},
     1,
     whole_frame<EventKind::ServerPasswordsReset>,
     false,
     HandOverRace::Direct},
    {{wire(MessageType::RegisterUser)},
     1,
     whole_frame<EventKind::RegisterAccount>,
     false,
     HandOverRace::ShutdownEnds},
    {{wire(MessageType::ServerConnect), wire(MessageType::ServerDisconnect),
      wire(MessageType::ServerKill), wire(MessageType::ServerRemove)},
     4,
     whole_frame<EventKind::ServerControl>,
     false,
     HandOverRace::ShutdownEnds},
    {{wire(MessageType::RedirectClient)}, 1, whole_frame<EventKind::UserMessage821>, false},
    {{wire(MessageType::CycleClient)}, 1, whole_frame<EventKind::UserMessage822>, false},
    {{wire(MessageType::BanAdd), wire(MessageType::BanRemove), wire(MessageType::BanListEnd),
      wire(MessageType::Message8116), wire(MessageType::Message8117)},
     5,
     whole_frame<EventKind::BanList>,
     false,
     HandOverRace::Direct},
    {{wire(MessageType::DataPortRequest), wire(MessageType::LinkSpeedRequest)},
     2,
     data_port_request,
     false},
    {{wire(MessageType::LinkSpeedChange)}, 1, own_link_speed, false},
    {{wire(MessageType::DataPortChange)},
     1,
     decoded_or_refused<EventKind::DataPortChange, protocol::decode_data_port_change>,
     false},
    {{wire(MessageType::ServerStats), wire(MessageType::ServerVersion),
      wire(MessageType::LinkedServerList), wire(MessageType::UsageStats),
      wire(MessageType::ClientVersionStats)},
     5,
     server_information,
     false},
    {{wire(MessageType::LinkPing)}, 1, whole_frame<EventKind::PingAll>, false, HandOverRace::Raced,
     false},
    {{wire(MessageType::ServerPing)}, 1, whole_frame<EventKind::ServerPing>, false,
     HandOverRace::Raced, false},
    {{wire(MessageType::Friends)}, 1, whole_frame<EventKind::Friend>, false, HandOverRace::Direct},
    {{wire(MessageType::GlobalUserList)}, 1, global_user_list, false},
    {{wire(MessageType::ChannelNames)}, 1, whole_frame<EventKind::ChannelNamesList>, false,
     HandOverRace::Raced, false},
    {{wire(MessageType::FullChannelListEnd)}, 1, whole_frame<EventKind::FullChannelList>, false},
    {{wire(MessageType::ChannelListEnd)}, 1, whole_frame<EventKind::ChannelListRequest>, false},
    {{wire(MessageType::ServerConsoleList)},
     1,
     whole_payload<EventKind::ServerConsoleList, protocol::decode_message_8109>,
     false},
    {{wire(MessageType::ConfigVariable)},
     1,
     whole_payload<EventKind::ConfigVariable, protocol::decode_message_810>,
     false},
    {{wire(MessageType::Message8126)},
     1,
     whole_payload<EventKind::RemoteConfigVariable, protocol::decode_message_8126>,
     false},
    {{wire(MessageType::Message8127)},
     1,
     whole_payload<EventKind::RemoteConfigVariableAll, protocol::decode_message_8127>,
     false},
    {{wire(MessageType::RebootRequest)},
     1,
     whole_payload<EventKind::ForcedReboot, protocol::decode_reboot_request>,
     false},
    {{wire(MessageType::RestartServer), wire(MessageType::RestartServer8104)},
     2,
     whole_frame<EventKind::SelfRestart>,
     false},
    {{wire(MessageType::FilenameBlockAdd), wire(MessageType::FilenameBlockRemove),
      wire(MessageType::FilenameBlockList)},
     3,
     whole_payload<EventKind::FilenameBlocklist, protocol::decode_messages_8105_8107>,
     false,
     HandOverRace::Direct},
    {{wire(MessageType::AllowedList)},
     1,
     whole_payload<EventKind::AllowedList, protocol::decode_message_8122>,
     false},
    {{wire(MessageType::Message8123)},
     1,
     whole_payload<EventKind::ClientBlocklist, protocol::decode_message_8123>,
     false},
    {{wire(MessageType::LinkSpeedQuery), wire(MessageType::ShowServer), wire(MessageType::LinkRoutes)},
     3,
     location_or_alias_query,
     false},
    {{wire(MessageType::PrivateMessage)}, 1, private_message, true},
    {{wire(MessageType::Wallop), wire(MessageType::Announce)}, 2, broadcast_text, true},
    {{wire(MessageType::AnonymousPrivateMessage)},
     1,
     whole_frame<EventKind::AnonymousPrivateMessage>,
     true},
    {{wire(MessageType::IgnoreList), wire(MessageType::IgnoreAdd), wire(MessageType::IgnoreRemove)},
     3,
     ignore_list,
     false},
    {{wire(MessageType::IgnoreClear)}, 1, ignore_list, false},
    {{wire(MessageType::ChannelCreate)}, 1, whole_frame<EventKind::ChannelCreate>, true,
     HandOverRace::Raced, false},
    {{wire(MessageType::ChannelClear)}, 1, whole_frame<EventKind::ChannelClear>, true},
    {{wire(MessageType::ChannelDrop)}, 1, whole_frame<EventKind::ChannelDrop>, true},
    {{wire(MessageType::ChannelVoice), wire(MessageType::ChannelUnvoice)},
     2,
     whole_frame<EventKind::ChannelVoice>,
     true},
    {{wire(MessageType::ChannelModeChange)}, 1, whole_frame<EventKind::ChannelMode>, true},
    {{wire(MessageType::ChannelBanList), wire(MessageType::ChannelBanAdd),
      wire(MessageType::ChannelBanRemove), wire(MessageType::ChannelBanClear),
      wire(MessageType::ChannelBanAddress)},
     5,
     whole_frame<EventKind::ChannelBan>,
     true},
    {{wire(MessageType::ChannelOp), wire(MessageType::ChannelDeop)},
     2,
     whole_frame<EventKind::ChannelOperatorMutation>,
     true},
    {{wire(MessageType::ChannelWallop)}, 1, whole_frame<EventKind::ChannelWallop>, true},
    {{wire(MessageType::ChannelPublicSend), wire(MessageType::ChannelPublic)},
     2,
     public_text,
     true},
    {{wire(MessageType::ChannelEmote)}, 1, whole_frame<EventKind::ChannelEmote>, true},
    {{wire(MessageType::ChannelOperatorEmote)}, 1, whole_frame<EventKind::ChannelOperatorEmote>,
     true},
    {{wire(MessageType::UserPing), wire(MessageType::UserPong)},
     2,
     decoded_or_refused<EventKind::UserPing, protocol::decode_ping_message>,
     true},
    {{wire(MessageType::DataPortError)},
     1,
     decoded_or_refused<EventKind::DataPortError, protocol::decode_message_626>,
     true},
}};

// Every row claims a type: a row the array's size counts but no initializer fills would
// claim nothing and go unnoticed.
consteval bool every_row_filled() {
  for (const ChainRow& row : kChain) {
    if (row.type_count == 0) {
      return false;
    }
  }
  return true;
}
static_assert(every_row_filled());

} // namespace

namespace {

// Every claimed type with the first row that claims it, sorted by type: the chain is
// asked once per client frame, so its row is found by a binary search instead of a walk
// over every row.
struct ClaimedType {
  std::uint16_t type = 0;
  std::uint8_t row = 0;
};

constexpr std::size_t claimed_type_count() {
  std::size_t count = 0;
  for (const ChainRow& row : kChain) {
    count += row.type_count;
  }
  return count;
}

constexpr auto kClaimedTypes = [] {
  std::array<ClaimedType, claimed_type_count()> claimed{};
  std::size_t used = 0;
  for (std::size_t index = 0; index < kChain.size(); ++index) {
    for (std::size_t t = 0; t < kChain[index].type_count; ++t) {
      const std::uint16_t type = kChain[index].types[t];
      bool seen = false;
      for (std::size_t i = 0; i < used; ++i) {
        seen = seen || claimed[i].type == type;
      }
      if (!seen) {
        claimed[used++] = ClaimedType{type, static_cast<std::uint8_t>(index)};
      }
    }
  }
  // Types an earlier row claims already leave unused slots; they sort to the end.
  for (std::size_t i = used; i < claimed.size(); ++i) {
    claimed[i] = ClaimedType{0xFFFF, 0xFF};
  }
  std::sort(claimed.begin(), claimed.end(),
            [](const ClaimedType& a, const ClaimedType& b) { return a.type < b.type; });
  return claimed;
}();

static_assert(kChain.size() < 0xFF, "row numbers are kept in one byte");

const ChainRow* claiming_row(std::uint16_t type) noexcept {
  const auto* found = std::lower_bound(
      kClaimedTypes.begin(), kClaimedTypes.end(), type,
      [](const ClaimedType& claimed, std::uint16_t wanted) { return claimed.type < wanted; });
  if (found == kClaimedTypes.end() || found->type != type || found->row == 0xFF) {
    return nullptr;
  }
  return &kChain[found->row];
}

} // namespace

SessionMessagePlan plan_session_message(const SessionMessageInput& input) {
  const ChainRow* row = claiming_row(input.frame.message_type);
  // One plan returned from every branch: it is built in the caller's place, never moved.
  SessionMessagePlan plan = row == nullptr ? SessionMessagePlan{} : row->plan(input);
  if (row == nullptr) {
    return plan;
  }
  plan.flush = row->flush;
  plan.race = row->race;
  const bool keeps_note = row->plan == server_information
                              ? server_information_keeps_note(input.frame.message_type)
                              : row->keeps_note;
  if (plan.event && keeps_note) {
    plan.event->frame_note = input.frame_note;
  }
  return plan;
}

} // namespace kestrum
