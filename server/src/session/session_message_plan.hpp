#pragma once

// What the session does with one frame of a logged-in client, decided without waiting
// from the frame's row of the client message table (runtime/client_message_table.hpp):
// the step, the event it hands to the registered session runtime (its kind and content,
// the frame's note when the row keeps it), and the row's hand-over, registration gate,
// flush and whether the session runs the event itself. The message handler chain (session_message_handlers.hpp) carries it out;
// the service pseudo-users run an injected frame by the same plan.
//
// The common fields of the event (acting session, peer, text flag, reply) are the
// hand-over's to fill. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "core/user_level.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/client_message_table.hpp"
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
  NotMine,            // no row claims it (or its row does not claim a frame so malformed)
  Drop,               // claimed and dropped: no event, no reply (a malformed 402 or 403)
  HandOver,           // hand `event` over, send the reply, flush when `flush`
  StreamHandOver,     // hand `event` over, forward the frame stream it is answered with
  MembershipHandOver, // hand `event` over, send its frames, then release its notices
  RawFrameCheck,      // ask the runtime with `event` (ChannelMemberName) whether to
                      // leave `raw` pending
};

struct SessionMessagePlan {
  HandlerStep step = HandlerStep::NotMine;
  std::optional<SessionEvent> event;
  bool flush = false;
  HandOverRace race = HandOverRace::Raced;
  RegistrationGate gate = RegistrationGate::EndsSession;
  // HandOver: the session may run the event itself (runs_in_session): its row's and,
  // for a channel line, its text's word.
  bool in_session = false;
  std::optional<protocol::Frame> raw; // RawFrameCheck: the frame the text asks for
};

// The plan of the row that claims the frame; NotMine when none does.
[[nodiscard]] SessionMessagePlan plan_session_message(const SessionMessageInput& input);

} // namespace kestrum
