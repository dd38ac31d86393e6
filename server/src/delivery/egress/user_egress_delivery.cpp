/*
 * Turns private messages and ready-made frames into outbox items for local terminals or into sends
 * over a server link, and reports each attempt as an EgressOutcome. Every local path encodes under
 * the maximum payload before it offers anything to an outbox, so an oversized frame leaves the
 * outbox untouched. Paths that serve several terminals or remote entries start from Offline and
 * fold each result into one answer, carrying on after a failure. Nothing is remembered between
 * calls: encoded lines are shared only within one call. The coroutines suspend only for the link;
 * their local branch runs straight through.
 */
#include "delivery/egress/user_egress_delivery.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kPrivateMessageType = protocol::wire(protocol::MessageType::PrivateMessage);
constexpr std::uint16_t kExtensionCopyType =
    protocol::wire(protocol::MessageType::PrivateMessageCopy);

// The frames encoded under the limit, as one Frames item; none when one does not fit.
std::optional<OutboxMessage> encode_item(const UserEgress& egress,
                                         std::span<const protocol::Frame> frames) {
  // The item is built completely or not at all: the first frame that does not fit discards those
  // already encoded. An empty span yields an item without frames, not none.
  OutboxMessage message;
  message.frames.reserve(frames.size());
  for (const protocol::Frame& frame : frames) {
    auto encoded = protocol::encode_frame(frame, egress.max_payload());
    if (!encoded) {
      return std::nullopt;
    }
    message.frames.push_back(std::move(*encoded));
  }
  return message;
}

// A fresh lookup, needed because the location is a copy that may be stale. Only the presence of an
// entry matters; the snapshot found is dropped.
bool confirmed_in_registry(const UserEgress& egress, const LocalUserLocation& local) {
  return egress.registry().find_terminal_snapshot(local.username_key, local.handle).has_value();
}

} // namespace

EgressOutcome deliver_to_local_terminal(const UserEgress& egress, UserLocation location,
                                        std::span<const protocol::Frame> frames) {
  const auto* local = std::get_if<LocalUserLocation>(&location);
  if (local == nullptr) {
    return EgressOutcome::Unavailable;
  }
  // Asked before encoding, so a terminal that has gone reports Offline even when the frames would
  // also be too large.
  if (!confirmed_in_registry(egress, *local)) {
    return EgressOutcome::Offline;
  }
  std::optional<OutboxMessage> item = encode_item(egress, frames);
  if (!item) {
    return EgressOutcome::PayloadTooLarge;
  }
  if (try_send_within_byte_budget(local->snapshot.outbox, std::move(*item)).status ==
      OutboxSendStatus::Sent) {
    return EgressOutcome::Local;
  }
  // One refused item ends the session: the client is not reading fast enough.
  (void)local->snapshot.control.raise();
  return EgressOutcome::Unavailable;
}

namespace {

// The frame of a line "name SP text" for the terminals of one encoding, built once for
// all of them: `name_fits` is false when the name cannot be written strictly in the
// encoding, `frame` none when the payload is over the maximum.
struct EncodedLine {
  // Set on the first attempt even when that attempt fails, so a name that does not fit or an
  // oversized payload is not tried again for the next terminal.
  bool built = false;
  bool name_fits = false;
  std::optional<protocol::SharedBytes> frame;
};

// Slot 1 holds the UTF-8 line and slot 0 the CP932 line. A built slot is returned without
// comparing arguments, so one array must serve a single combination of type, name, text and
// maximum payload.
EncodedLine& encoded_line(EncodedLine (&lines)[2], bool utf8, std::uint16_t type,
                          std::string_view name, std::string_view text, bool text_ascii,
                          std::size_t max_payload) {
  EncodedLine& line = lines[utf8 ? 1 : 0];
  if (line.built) {
    return line;
  }
  line.built = true;
  // The name is scanned for CP932 even when `text_ascii` is set, because that flag speaks only for
  // the text. Name "bob" with text "hi" gives the bytes "bob hi" in both encodings.
  if (utf8 || (encoding::is_ascii_text(name) && (text_ascii || encoding::is_ascii_text(text)))) {
    // UTF-8 text is written as it is, and so is ASCII in CP932: no conversion, no copy
    // before the frame's own.
    line.name_fits = true;
    // An oversized payload leaves `frame` empty while `name_fits` is true; the caller tells
    // PayloadTooLarge from an unwritable name by that difference.
    if (auto frame = protocol::encode_frame_of_parts(type, {name, " ", text}, max_payload)) {
      line.frame = std::move(*frame);
    }
    return line;
  }
  // Strict for the name, since a substituted character would show a different sender; the text
  // below may lose characters without stopping the message.
  auto encoded_name = protocol::encode_session_text_strict(false, name);
  if (!encoded_name) {
    return line;
  }
  line.name_fits = true;
  const std::string encoded_text = protocol::encode_session_text(false, text);
  if (auto frame =
          protocol::encode_frame_of_parts(type, {*encoded_name, " ", encoded_text}, max_payload)) {
    line.frame = std::move(*frame);
  }
  return line;
}

} // namespace

EgressOutcome deliver_text_to_terminals(std::size_t max_payload,
                                        std::span<const MessageTerminal> terminals,
                                        std::string_view sender_nick, std::string_view text,
                                        bool text_ascii, bool skip_refusing) {
  EgressOutcome running = EgressOutcome::Offline;
  // A terminal that gets no frame counts only while nothing else has been decided.
  auto count_without_frame = [&running](EgressOutcome outcome) {
    // Unlike merge_egress_outcomes, this never lifts a decided result, so order matters. A
    // refusing terminal followed by a full outbox gives Local; the full outbox first gives
    // Unavailable, which the refusing terminal then leaves alone.
    if (running == EgressOutcome::Offline) {
      running = outcome;
    }
  };
  EncodedLine lines[2];
  for (const MessageTerminal& terminal : terminals) {
    if (skip_refusing && terminal.refuses_messages) {
      count_without_frame(EgressOutcome::Local);
      continue;
    }
    const EncodedLine& line = encoded_line(lines, terminal.utf8, kPrivateMessageType, sender_nick,
                                           text, text_ascii, max_payload);
    if (!line.name_fits) {
      count_without_frame(EgressOutcome::Unavailable);
      continue;
    }
    EgressOutcome outcome = EgressOutcome::Offline;
    // Liveness is tested before the frame, so a terminal that is not live does not report
    // PayloadTooLarge. Merging its Offline never changes the running result.
    if (!terminal.live) {
      outcome = EgressOutcome::Offline;
    } else if (!line.frame) {
      outcome = EgressOutcome::PayloadTooLarge;
    } else {
      OutboxMessage message;
      // Copied, not moved: the line keeps its frame for later terminals of the same encoding.
      message.frames.push_back(*line.frame);
      if (try_send_within_byte_budget(terminal.reach->outbox, std::move(message)).status ==
          OutboxSendStatus::Sent) {
        outcome = EgressOutcome::Local;
      } else {
        // One refused item ends the session: the client is not reading fast enough.
        (void)terminal.reach->control.raise();
        outcome = EgressOutcome::Unavailable;
      }
    }
    // A later success still wins: Unavailable followed by Local gives Local. Between two failures
    // the earlier stays, so PayloadTooLarge followed by Unavailable remains PayloadTooLarge.
    running = merge_egress_outcomes(running, outcome);
  }
  return running;
}

EgressOutcome deliver_text_to_user(const UserEgress& egress, std::string_view username_key,
                                   std::string_view sender_nick, std::string_view text,
                                   bool skip_refusing) {
  // `text_ascii` is passed as false because nothing is known about the text here; it is then
  // scanned at most once, when the CP932 line is built.
  const std::vector<MessageTerminal> terminals = egress.registry().message_terminals(username_key);
  return deliver_text_to_terminals(egress.max_payload(), terminals, sender_nick, text, false,
                                   skip_refusing);
}

EgressOutcome deliver_text_frame_to_live_terminals(const UserEgress& egress,
                                                   std::string_view username_key,
                                                   std::uint16_t message_type,
                                                   std::string_view text) {
  EgressOutcome running = EgressOutcome::Offline;
  for (const SessionSnapshot& terminal : egress.registry().snapshots_by_username(username_key)) {
    // A snapshot without a flag counts as not live.
    if (!terminal.alive || !terminal.alive->load(std::memory_order_acquire)) {
      continue;
    }
    const bool utf8 = terminal.identity.text_encoding == 1;
    // Encoded anew for each terminal, and the size depends on the encoding: 1000 kana take 3000
    // bytes in UTF-8 but 2000 in CP932. Under a maximum of 2500 the UTF-8 terminal is skipped and
    // the CP932 one still gets the text.
    auto frame = protocol::encode_frame(message_type, protocol::encode_session_text(utf8, text),
                                        egress.max_payload());
    if (!frame) {
      // Failures replace only Offline, so the first failure is kept, and a Local already reached
      // is not lowered.
      if (running == EgressOutcome::Offline) {
        running = EgressOutcome::PayloadTooLarge;
      }
      continue;
    }
    OutboxMessage message;
    message.frames.push_back(std::move(*frame));
    if (try_send_within_byte_budget(terminal.outbox, std::move(message)).status ==
        OutboxSendStatus::Sent) {
      running = EgressOutcome::Local;
    } else if (running == EgressOutcome::Offline) {
      running = EgressOutcome::Unavailable;
    }
  }
  return running;
}

void copy_private_message_to_other_terminals(const UserEgress& egress,
                                             std::span<const MessageTerminal> terminals,
                                             std::string_view plain_name,
                                             std::string_view extension_name,
                                             std::string_view text) {
  // Two caches, because a built slot records neither its name nor its type: with a single one, a
  // terminal could receive the line made for the other kind. At most four lines are built, however
  // many terminals there are.
  EncodedLine plain[2];
  EncodedLine extension[2];
  for (const MessageTerminal& terminal : terminals) {
    const EncodedLine& line = terminal.xkp_9320_on
                                  ? encoded_line(extension, terminal.utf8, kExtensionCopyType,
                                                 extension_name, text, false, egress.max_payload())
                                  : encoded_line(plain, terminal.utf8, kPrivateMessageType,
                                                 plain_name, text, false, egress.max_payload());
    // Covers both a name that cannot be written and an oversized payload; neither is logged.
    if (!line.frame) {
      continue;
    }
    OutboxMessage message;
    message.frames.push_back(*line.frame);
    if (try_send_within_byte_budget(terminal.reach->outbox, std::move(message)).status !=
        OutboxSendStatus::Sent) {
      DiagnosticLine("KESTRUM_MULTI_LOGIN_DEGRADED").field("error_id", "im-copy-delivery").emit();
    }
  }
}

namespace {

// `egress` is a reference, valid because both callers keep their own copy in their coroutine frame
// and await this at once. Starting it detached would break that.
boost::asio::awaitable<EgressOutcome>
send_to_remote_user(const UserEgress& egress, RemoteUserLocation remote, protocol::Frame frame) {
  // The strong reference lives in the coroutine frame across the await, so the link side cannot be
  // destroyed in mid-send.
  const std::shared_ptr<LinkEgress> link = egress.link_egress();
  if (!link) {
    co_return EgressOutcome::Unavailable;
  }
  const bool accepted = co_await link->send_to_user(std::move(remote.nick), remote.link_id,
                                                    remote.link_slot, std::move(frame));
  co_return accepted ? EgressOutcome::Linked : EgressOutcome::Unavailable;
}

} // namespace

// Arguments are taken by value so that they live in the coroutine frame and outlast any
// suspension, whatever the caller does with its own.
boost::asio::awaitable<EgressOutcome>
deliver_frames_to_location(UserEgress egress, UserLocation location, protocol::Frame frame) {
  if (auto* remote = std::get_if<RemoteUserLocation>(&location)) {
    RemoteUserLocation target = std::move(*remote);
    co_return co_await send_to_remote_user(egress, std::move(target), std::move(frame));
  }
  // The one-element span points at the frame parameter, which outlives this synchronous call.
  co_return deliver_to_local_terminal(egress, std::move(location),
                                      std::span<const protocol::Frame>(&frame, 1));
}

boost::asio::awaitable<EgressOutcome>
try_deliver_frame_to_location(UserEgress egress, UserLocation location, protocol::Frame frame) {
  if (auto* remote = std::get_if<RemoteUserLocation>(&location)) {
    RemoteUserLocation target = std::move(*remote);
    co_return co_await send_to_remote_user(egress, std::move(target), std::move(frame));
  }
  co_return try_deliver_to_local_terminal(egress, location,
                                          std::span<const protocol::Frame>(&frame, 1));
}

EgressOutcome try_deliver_to_local_terminal(const UserEgress& egress, const UserLocation& location,
                                            std::span<const protocol::Frame> frames) {
  const auto* local = std::get_if<LocalUserLocation>(&location);
  if (local == nullptr) {
    return EgressOutcome::Unavailable;
  }
  if (!local->snapshot.alive || !local->snapshot.alive->load(std::memory_order_acquire)) {
    return EgressOutcome::Offline;
  }
  // The flag alone is not enough: the entry must also still be registered under the same handle.
  if (!confirmed_in_registry(egress, *local)) {
    return EgressOutcome::Offline;
  }
  std::optional<OutboxMessage> item = encode_item(egress, frames);
  if (!item) {
    return EgressOutcome::PayloadTooLarge;
  }
  const OutboxSendStatus status =
      try_send_within_byte_budget(local->snapshot.outbox, std::move(*item)).status;
  return status == OutboxSendStatus::Sent ? EgressOutcome::Local : EgressOutcome::Unavailable;
}

namespace {

// The link form of 205 for one remote entry, in the route's encoding; none when the
// route records no encoding or a nick cannot be written in it.
std::optional<protocol::Frame> link_private_message(const LinkRoute& route,
                                                    std::string_view sender_nick,
                                                    std::string_view target_nick,
                                                    std::string_view text) {
  // Must precede the next step, which would otherwise treat every value other than UTF-8 as CP932.
  if (route.text_encoding != kLinkRouteCp932 && route.text_encoding != kLinkRouteUtf8) {
    return std::nullopt;
  }
  const bool utf8 = route.text_encoding == kLinkRouteUtf8;
  auto sender = protocol::encode_session_text_strict(utf8, sender_nick);
  auto target = protocol::encode_session_text_strict(utf8, target_nick);
  if (!sender || !target) {
    return std::nullopt;
  }
  // Sender "ann", target "bob" and text "hi there" give "ann bob hi there". The text goes last, as
  // it may contain spaces itself.
  std::string payload = std::move(*sender);
  payload.push_back(' ');
  payload += *target;
  payload.push_back(' ');
  payload += protocol::encode_session_text(utf8, text);
  return protocol::Frame{kPrivateMessageType, protocol::SharedBytes::freeze(std::move(payload))};
}

} // namespace

EgressOutcome relay_private_message_to_remote_locations(const UserEgress& egress,
                                                        std::span<const RemoteEntryRoute> entries,
                                                        std::string_view sender_nick,
                                                        std::string_view text) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr) {
    return EgressOutcome::Offline;
  }
  EgressOutcome running = EgressOutcome::Offline;
  for (const RemoteEntryRoute& entry : entries) {
    EgressOutcome outcome = EgressOutcome::Unavailable;
    // Looked up for each entry, since entries of one nick can sit behind links with different
    // encodings.
    const std::optional<LinkRoute> route = directory->route_for_link(entry.link_slot);
    std::optional<protocol::Frame> frame;
    if (route) {
      frame = link_private_message(*route, sender_nick, entry.name, text);
    }
    // The link is fetched only once a frame exists, and anew for each entry, so a link side
    // installed or lost during the loop counts from the next entry on.
    const std::shared_ptr<LinkEgress> link = frame ? egress.link_egress() : nullptr;
    if (link) {
      const bool accepted = link->send_to_link_now(entry.link_id, entry.link_slot, std::move(*frame));
      outcome = accepted ? EgressOutcome::Linked : EgressOutcome::Unavailable;
    }
    // One accepted entry decides the result: Unavailable followed by Linked gives Linked.
    running = merge_egress_outcomes(running, outcome);
  }
  return running;
}

} // namespace kestrum
