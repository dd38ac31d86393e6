/*
 * Answers one ignore-list request by turning it into a vector of encoded frames and handing that
 * to the event's reply. The event handler decodes the frame, and ignore_answer makes the registry
 * calls and picks the reply types without suspending. No list state is kept here: the session
 * registry holds it. A step that fails adds no frame, and the handler still replies with whatever
 * was gathered, even nothing.
 */
#include "delivery/messages/ignore_list_events.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "encoding/unicode_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/ignore_list.hpp"
#include "protocol/users/ignore_list_reply.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using IgnoreFrames = std::vector<protocol::SharedBytes>;

// A frame that fails to encode within max_payload is dropped silently, so the caller's list may
// stay empty.
void push_ignore_frame(const SessionRuntime& runtime, IgnoreFrames& frames, std::uint16_t type,
                       std::string_view payload) {
  if (auto frame = protocol::encode_frame(type, payload, runtime.max_payload)) {
    frames.push_back(std::move(*frame));
  }
}

// The answer to one request; empty when there is none.
IgnoreFrames ignore_answer(const SessionRuntime& runtime, const SessionHandle& requester,
                           const protocol::IgnoreMessage& request, bool utf8) {
  IgnoreFrames frames;
  SessionRegistry& registry = *runtime.registry;
  using Kind = protocol::IgnoreMessage::Kind;
  if (request.kind == Kind::Add || request.kind == Kind::Remove) {
    // The decoded name serves only the user-name check and the key; replies echo request.payload,
    // so the client gets back its own spelling.
    const std::optional<std::string> name = protocol::decode_session_text(utf8, request.payload);
    if (!name) {
      return frames;
    }
    std::string key = encoding::unicode_lowercase(*name);
    // Default construction holds a value, not an error, so both branches below must assign this
    // before it is tested.
    std::expected<IgnoreOutcome, SessionRegistryError> outcome;
    // Only an add is checked, so an entry already stored can be removed even if its name would now
    // be refused.
    if (request.kind == Kind::Add && !could_be_user_name(runtime.guild_lookups.get(), *name)) {
      push_ignore_frame(runtime, frames, wire(protocol::MessageType::IgnoreRefused),
                        request.payload);
      return frames;
    }
    if (request.kind == Kind::Add) {
      const SessionSummary summary = registry.session_summary(requester);
      if (!summary.found()) {
        return frames;
      }
      // Empty means unlimited. With ignore_limit 50 a User gets 50 and a Moderator stays empty;
      // with ignore_limit 0 both stay empty, as passing 0 on would not say "no limit".
      std::optional<std::size_t> limit;
      const bool limited = is_user_or_below(summary.level_or_leech());
      if (limited && runtime.ignore_limit != 0) {
        limit = runtime.ignore_limit;
      }
      outcome = registry.add_ignore(requester, std::move(key), limit);
    } else {
      outcome = registry.remove_ignore(requester, key);
    }
    if (!outcome) {
      return frames;
    }
    std::uint16_t type = wire(protocol::MessageType::IgnoreRefused);
    switch (*outcome) {
    case IgnoreOutcome::Added:
      type = wire(protocol::MessageType::IgnoreAdd);
      break;
    case IgnoreOutcome::AlreadyPresent:
      type = wire(protocol::MessageType::IgnoreAlreadyListed);
      break;
    case IgnoreOutcome::Removed:
      type = wire(protocol::MessageType::IgnoreRemove);
      break;
    case IgnoreOutcome::NotListed:
    case IgnoreOutcome::LimitReached:
      type = wire(protocol::MessageType::IgnoreRefused);
      break;
    }
    push_ignore_frame(runtime, frames, type, request.payload);
    return frames;
  }
  if (request.kind == Kind::Clear) {
    // This tests for a result, not for a count above zero, so a count of 0 is still answered with
    // "0".
    if (const auto cleared = registry.clear_ignore_list(requester)) {
      push_ignore_frame(runtime, frames, wire(protocol::MessageType::IgnoreClear),
                        fmt::format("{}", *cleared));
    }
    return frames;
  }
  const auto list = registry.ignore_list_of_session(requester);
  if (!list) {
    return frames;
  }
  // The span views storage reached through `list`, which must outlive the loop. When the session
  // has no stored list the span stays empty, and the reply is still built from zero names.
  std::span<const std::string> names;
  if (*list) {
    names = **list;
  }
  // A name the session cannot read, or a line that does not fit, cuts the list short there.
  for (std::optional<protocol::SharedBytes>& item :
       protocol::build_ignore_list_reply(names, utf8, runtime.max_payload)) {
    if (!item) {
      break;
    }
    frames.push_back(std::move(*item));
  }
  return frames;
}

} // namespace

boost::asio::awaitable<EventCompletion> run_ignore_list_event(const SessionRuntime& runtime,
                                                              HandlerSlotScope* /*slot*/,
                                                              SessionEvent event) {
  IgnoreFrames frames;
  const protocol::Frame* frame = event_frame(event);
  // A missing frame, session or registry skips the work but not the reply below.
  if (frame != nullptr && event.session && runtime.registry) {
    const auto decoded = protocol::decode_ignore_message(*frame);
    if (decoded.is_parsed()) {
      frames = ignore_answer(runtime, *event.session, decoded.value(), event.utf8);
    }
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // Exactly one branch consumes the frames: a one-shot sender takes them as an already finished
  // stream, any other reply kind through send_reply_frames.
  if (auto* reply = std::get_if<OneShotSender<FrameStreamReply>>(&event.reply)) {
    (void)reply->send(FrameStreamReply(FrameStream::finished(executor, std::move(frames))));
  } else {
    send_reply_frames(event, std::move(frames));
  }
  co_return EventCompletion::Completed;
}

} // namespace kestrum
