#pragma once

// The message handler chain's table: which handler claims a frame of a logged-in
// session and what it hands to the registered session runtime, decided without waiting.
// The chain (session_message_handlers.hpp) carries the decision out.
//
// One row per message family, tried in this order; the first row whose types hold the
// frame's type claims it. Every event carries the client's frame (a shared copy; the
// runtime decodes it again with the same pure decoder), except where the table says
// otherwise, and the frame's note as its `frame_note`; the common fields (acting session,
// peer, text flag, reply) are the hand-over's to fill.
//
//   client type        decoder                     event kind (content)               flush
//   652                the type                    14 Cloak                            no
//   10203              the type                    15 UserMode                         no
//   207, 208, 303      decode_hotlist_message      19 Hotlist; malformed: 20           no
//   701                decode_message_701          3 PasswordChange; malformed: 20     no
//   613, 625           decode_data_port_request    47 PrivilegedTargetMutation         no
//   700                decode_link_speed_change    45 SpeedChange; malformed: 21       no
//   703                decode_data_port_change     46 DataPortChange; malformed: 20    no
//   831                decode_global_user_list     37 GlobalUserList; a request that   no
//                                                  is no text in the session's
//                                                  encoding is not claimed
//   830                the type                    36 ChannelNamesList (no note)       no
//   827                the type                    35 FullChannelList                  no
//   617                the type                    48 ChannelListRequest               no
//   600, 10119         the type                    600: 22 UserSpeed, 20 when the      no
//                                                  payload is empty; 10119: 23
//                                                  WhichServer
//   205                decode_private_message      69 PrivateMessage (the frame and    yes
//                                                  its reading); malformed: 20
//   627, 628           the type                    71 Wallop, 72 Announcement          yes
//   8121               the type                    70 AnonymousPrivateMessage          yes
//   320, 322, 323, 326 decode_ignore_message       73 IgnoreList, answered by a frame  no
//                                                  stream (below); malformed: 20
//   8114               the type                    66 ChannelCreate                    yes
//   820                the type                    67 ChannelClear                     yes
//   10207              the type                    65 ChannelDrop                      yes
//   10211, 10212       the type                    68 ChannelVoice                     yes
//   10209              the type                    64 ChannelMode                      yes
//   420, 422, 423,     the type                    63 ChannelBan                       yes
//   424, 8111
//   10204, 10205       the type                    62 ChannelOperatorMutation          yes
//   10208              the type                    61 ChannelWallop                    yes
//   402, 403           decode_message_402          57 ChannelText; malformed: dropped; yes
//                                                  a raw frame command: 58 (below)
//   824                the type                    59 ChannelEmote                     yes
//   8118               the type                    60 ChannelOperatorEmote             yes
//   751, 752           decode_ping_message         74 UserPing; malformed: 20          yes
//                      (the pong to the server's own ping never gets here: the routing
//                      consumes it first)
//   626                decode_message_626          77 DataPortError; malformed: 20     yes
//   8114               the type                    66 ChannelCreate (no frame note)    yes
//   820                decode_message_820          67 ChannelClear, malformed too      yes
//
// Operator and account commands, each handed over whether its decoder reads it or not
// (the runtime reads it and answers a malformed one itself; "the type": the command
// reads its own target word):
//   client type        decoder                     event kind                  hand-over
//   753                decode_message_753          4 AlterPassword (no note)   direct
//   606                decode_message_606          5 SetUserLevel              raced
//   610                the type                    6 UserKill                  raced
//   622, 623, 8108     the type                    7 UserMuzzle                direct
//   611                the type                    8 UserNuke                  raced
//   8120               decode_message_8120         13 Ghost                    raced
//   8124               the type                    11 Unregister (no note)     raced
//   8125               decode_set_server_passwords 12 ServerPasswordsReset     direct
//   10200              decode_message_10200        10 RegisterAccount          shutdown ends
//   10100, 10101,      decode_server_control       9 ServerControl             shutdown ends
//   10110, 10111
//   821, 822           the type                    16, 17 (the runtime checks the  raced
//                                                  words)
//   612, 614, 615,     the type                    18 BanList                  direct
//   8116, 8117
//
// Server queries and control, each handed over with its frame (none flushes):
//   client type        event kind                      note  hand-over  without a handle
//   214                24 ServerStats                  no    raced      handed over all
//                                                                       the same
//   801                27 ServerVersion                no    raced      Io
//   10112              42 LinkedServerList             yes   raced      Io
//   10115              25 UsageStats                   yes   raced      dropped silently
//   10118              26 ClientVersionStats           yes   raced      dropped silently
//   10120              43 PingAll                      no    raced      Io
//   750                44 ServerPing                   no    raced      Io
//   8115               38 Friend                       yes   direct     Io
//   8109               28 ServerConsoleList            yes   raced      Io
//   810                29 ConfigVariable               yes   raced      Io
//   8126               30 RemoteConfigVariable         yes   raced      Io
//   8127               31 RemoteConfigVariableAll      yes   raced      Io
//   8128               33 ForcedReboot                 yes   raced      Io
//   800, 8104          32 SelfRestart                  yes   raced      Io
//   8105, 8106, 8107   41 FilenameBlocklist            yes   direct     Io
//   8122               39 AllowedList                  yes   raced      Io
//   8123               40 ClientBlocklist              yes   raced      Io
//   8119               34 LinkRoutes (with 600, 10119) yes   raced      Io
// (HandOverRace and RegistrationGate below.) None of them flushes.
//   any other type     -                           not mine: the driver's own handling
//
// Kinds 20 (InvalidArgumentsNotice) and 21 (InvalidSpeedNotice) carry nothing: the
// runtime answers them with its fixed refusals. The channel commands from 8114 to 10205
// are handed over whether their decoders read them or not: the runtime decodes the frame
// again and answers a malformed one. 10208, 824 and 8118 are handed over whether their decoders
// (decode_message_10208, decode_emote, decode_message_8118) read them or not: the
// runtime, whose decoder refuses a malformed one the same way, reads an empty channel
// and text and answers it.
// "Flush": after the reply the handler writes out what waits in the local write queue.
//
// Frame stream (kind 73): the runtime answers with a stream of frames instead of a list,
// and the chain forwards each frame as it arrives (session_message_handlers.hpp).
//
// Raw frame commands: the text of a 402 or 403 that parse_raw_frame_command
// (protocol/raw_frame_command.hpp) reads as a frame, from a user whose level allows raw
// protocol commands (Moderator and above, the audience of the ">raw" channel command)
// and on a frame that did not itself come from a raw frame (no frame note), becomes a
// membership question: kind 58 ChannelMemberName whose content is the channel name
// decoded lossily in the session's encoding (TextEventContent). A user below that level
// gets ordinary channel text, as does a frame with a note, so a raw frame never begets
// another.
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "core/user_level.hpp"
#include "protocol/frame.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// What one frame of a logged-in session meets in the chain.
struct SessionMessageInput {
  const protocol::Frame& frame;
  // The frame's origin when it did not come from the socket: a channel's display name
  // for a raw frame, a service pseudo-user's name for an injected frame.
  const std::optional<std::string>& frame_note;
  bool utf8 = false;              // the session's text encoding: true UTF-8
  std::optional<UserLevel> level; // the session's user level, once known
};

// What the chain does with the frame.
enum class HandlerStep : std::uint8_t {
  NotMine,       // no row claims it
  Drop,          // claimed and dropped: no event, no reply (a malformed 402 or 403)
  HandOver,      // hand `event` over, send the reply, flush when `flush`
  StreamHandOver, // hand `event` over, forward the frame stream it is answered with
  RawFrameCheck, // ask the runtime with `event` (kind 58) whether to leave `raw` pending
};

// How a hand-over meets the session's signals (HandOver only):
//   Raced         raced against the shutdown watch and the close signal; a change of the
//                 watch that leaves it false ends the hand-over without a reply;
//   Direct        not raced: only the event queue's answer ends it (the reply wait then
//                 serves both as usual);
//   ShutdownEnds  raced, and any change of the watch ends the session with Shutdown.
enum class HandOverRace : std::uint8_t { Raced, Direct, ShutdownEnds };

// What a session without a registered handle meets (HandOver only):
//   EndsSession    the session ends with Io (most rows);
//   NotNeeded      the event is handed over all the same (214);
//   SilentWithout  the frame is dropped: Handled, nothing sent (10115, 10118).
enum class RegistrationGate : std::uint8_t { EndsSession, NotNeeded, SilentWithout };

struct SessionMessagePlan {
  HandlerStep step = HandlerStep::NotMine;
  std::optional<SessionEvent> event;
  bool flush = false;
  HandOverRace race = HandOverRace::Raced;
  RegistrationGate gate = RegistrationGate::EndsSession;
  std::optional<protocol::Frame> raw; // RawFrameCheck: the frame the text asks for
};

// The row of the table above that claims the frame, and what it does.
[[nodiscard]] SessionMessagePlan plan_session_message(const SessionMessageInput& input);

// Whether a user of `level` may type raw frames into channel text.
[[nodiscard]] constexpr bool may_send_raw_frames(std::optional<UserLevel> level) noexcept {
  return level && *level >= UserLevel::Moderator;
}

} // namespace kestrum
