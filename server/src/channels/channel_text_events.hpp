#pragma once

// The channel text event (ChannelText): a logged-in user's public line in a
// channel (client message 402: channel SP text).
//
// One execution, in order:
//   1. the acting session's snapshot; a session that is gone (or no registry) ends the
//      event with RuntimeFailure and no answer;
//   2. while rich text is switched off, a text holding the bytes "{\rtf" anywhere (exact,
//      case-sensitive) is dropped: empty answer, Completed;
//   3. the text, written back into the session's code page ('?' for what CP932 cannot
//      hold) and passed through the invite alias, is offered to the in-band command
//      chain (inband_command_chain.hpp); a command that takes it answers and ends the
//      event;
//   4. the flood candidate (ChannelRegistry::flood_check_candidate, with the text as sent
//      and the policy's channel message byte limit): a registry failure is
//      RuntimeFailure; a line that does not count skips the flood check;
//   5. the chat-flood check: a failure is RuntimeFailure; frames it gives are the answer
//      and the text is not delivered;
//   6. local delivery (ChannelRegistry::deliver_member_text) with the sender silenced
//      when muzzled or, while consent is required for chat, its consent is pending:
//        failure       RuntimeFailure, no answer;
//        refused       "You are muzzled" (CHANNEL_CANNOT_TALK) in the session's code
//                      page: a notice on the event's route (a raw frame's channel),
//                      else one 404, or nothing while the user hides error messages;
//        not delivered the empty answer;
//        delivered     points credit (not for a text starting with '~'), the guild
//                      relay of the payload as sent (while a guild runs), the link relay,
//                      then the empty answer.
// Each step is awaited to its end before the next; dropping a suspended execution
// abandons the rest (what was delivered stays delivered). No lock is held across an
// await. The answer goes on the event's reply of frame blocks; members receive the line
// through their own outgoing queues, so a requester that went away does not stop it.
//
// The neighbours whose work lives in other subsystems (the chat-flood check, the consent
// state, the points credit, the guild and link relays) and the two settings read from
// storage are reached through ChannelTextNeighbours; its default bodies are the running
// server's behaviour, and tests override them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/registry/channel_registry.hpp"
#include "documents/point_settings.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_handler.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// What the chat-flood check is asked about: a line that counts, by its sender.
struct ChatFloodSubject {
  FloodCandidate candidate;
  std::string sender; // the sender's name
  SessionHandle session;
  bool hide_errors = false; // the sender has switched error messages off
  std::optional<NoticeTarget> route{}; // where the line's answers go (notice_route)
  bool utf8 = false;
};

// The check's answer: deliver (Pass), stop the event (Failure), or answer the sender
// with `frames` instead of delivering (Answer; the frames may be empty).
struct ChatFloodVerdict {
  enum class Kind : std::uint8_t { Pass, Failure, Answer };
  Kind kind = Kind::Pass;
  std::vector<protocol::SharedBytes> frames;
};

// The points credit of one delivered line.
struct ChannelPointsCredit {
  bool enabled = false; // points on and a credit other than 0
  std::int64_t credit = 0;
  std::string sender;
  // The sender is logged in to an account. Only an account has a balance, so a line of
  // an unregistered sender costs no store job.
  bool registered = false;
};

// What the link relay of one delivered line carries.
struct ChannelTextLinkRelay {
  std::string sender;
  ChannelTextRelayData relay;
  std::uint16_t message_type = wire(protocol::MessageType::ChannelPublicSend);
};

class ChannelTextNeighbours {
public:
  virtual ~ChannelTextNeighbours() = default;

  // The channel rich-text switch of the stored settings, read on the blocking-work pool
  // (the login authority's job runner); false without a settings source or a pool, or
  // when the settings cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  rich_text_enabled(const SessionRuntime& runtime) const;
  // The live invite alias (the settings' force-invite word), read likewise; "" when it
  // cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<std::string>
  invite_alias(const SessionRuntime& runtime) const;
  // The chat-flood check (commands/chat_flood.hpp): a line of a flooder is answered
  // instead of delivered; a newly muzzled flooder's channel is told by the server
  // (ChannelRegistry::announce_flood_muzzle, the flooder first).
  [[nodiscard]] virtual boost::asio::awaitable<ChatFloodVerdict>
  check_chat_flood(const SessionRuntime& runtime, const ChatFloodSubject& subject) const;
  // Whether the sender's consent is still pending now (Pending or Banned); none when the
  // consent state cannot be read. Without a consent store nothing is pending. Blocks for
  // one SQLite read.
  [[nodiscard]] virtual std::optional<bool>
  login_consent_pending(const SessionRuntime& runtime, const SessionSnapshot& sender) const;
  // The current points settings, for the credit: the point store's copy in memory, so
  // no line costs a database read; none without a store or usable settings.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<PointSettings>>
  points_settings(const SessionRuntime& runtime) const;
  // Credits a registered sender (apply_registered_point_delta); nothing for another.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  credit_channel_message_points(const SessionRuntime& runtime, ChannelPointsCredit credit) const;
  // Relays the payload as sent (`emote`: an emote's) to the guild peers sharing its
  // channel; called only while the runtime holds a guild.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  relay_channel_payload(const SessionRuntime& runtime, std::string sender,
                        std::string payload, bool emote) const;
  // Relays the delivered line to linked servers (broadcast_channel_text_to_links); logs
  // its own failure.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  relay_channel_text_to_links(const SessionRuntime& runtime, ChannelTextLinkRelay relay) const;
};

// The executor's entry for ChannelText, with the default neighbours.
[[nodiscard]] SessionEventHandler run_channel_text_event;

// The same with the given neighbours (which must outlive the execution).
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_text_event(const SessionRuntime& runtime, HandlerSlotScope* slot,
                           SessionEvent event, const ChannelTextNeighbours& neighbours);

// The channel emote event (ChannelEmote; client message 824: channel [SP text],
// the text re-quoted by the decoder). One execution, in order:
//   1. the acting session's snapshot; a session that is gone (or no registry) ends the
//      event with RuntimeFailure and no answer;
//   2. a frame that does not decode, or an empty channel with an empty text, is answered
//      with WRONG_NUMBER_OF_ARGUMENTS (nothing while the user hides error messages and
//      the emote came by no route);
//   3. unless the sender is silenced (muzzled, or consent pending while consent is
//      required for chat): ChannelRegistry::emote_flood_candidate (with the rich-text
//      setting, read only for a text holding "{\rtf"); a registry failure is
//      RuntimeFailure, an emote that would not be delivered is answered empty; else the
//      chat-flood check (a failure is RuntimeFailure; frames it gives are the answer and
//      nothing is delivered);
//   4. ChannelRegistry::deliver_member_emote: a failure is RuntimeFailure; refused,
//      "You are muzzled" as a notice on the event's route (the channel ">me" or a raw
//      824 was typed in), else one 404, or nothing while the user hides error messages
//      and there is no route; not delivered, the empty answer;
//   5. delivered: the guild relay of the payload as sent (while a guild runs), the link
//      relay with the frame's type, then the empty answer.
// The emote is not subject to moderation and earns no points.
[[nodiscard]] SessionEventHandler run_channel_emote_event;
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_emote_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelTextNeighbours& neighbours);

} // namespace kestrum
