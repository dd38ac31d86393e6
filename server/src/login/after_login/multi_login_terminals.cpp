/*
 * Runs two flows over the terminals of one user. notify_multi_login gathers the local and linked
 * terminals under the new session's name, lets multi_login_notice_receivers choose who is told
 * what, then encodes each receiver's lines and sends them through a local outbox or over a link.
 * The close_terminals_after_ functions each describe their case in a RecheckVariant and hand it to
 * close_terminals, which acts on a current snapshot of each terminal, not on the one passed in.
 * Both flows need the runtime's registry: without it the first does nothing and the second closes
 * nothing.
 */
#include "login/after_login/multi_login_terminals.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "login/after_login/multi_login_notices.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

bool is_utf8(const SessionSnapshot& snapshot) noexcept {
  return snapshot.identity.text_encoding != 0;
}

MultiLoginRecord local_record(const SessionSnapshot& snapshot) {
  return MultiLoginRecord{snapshot.handle, snapshot.login_time, snapshot.address};
}

MultiLoginRecord remote_record(const RemoteLocation& location) {
  std::optional<std::uint64_t> login_time;
  // A zero time means unknown here. Left as a number it would sort as the oldest login instead of
  // last, and the notice would not use its text for a missing time.
  if (location.login_time != 0) {
    login_time = location.login_time;
  }
  // target_form builds its RemoteTerminal with the same cast to 32 bits. The two must stay alike,
  // or a remote receiver would no longer match its delivery target.
  return MultiLoginRecord{RemoteTerminal{static_cast<std::uint32_t>(location.link_id), location.terminal},
                          login_time, location.address};
}

// Which terminal a delivery target is and the encoding its lines take: a local
// terminal's own; a remote one's the encoding of its link's route (none without a route
// that records one, or without its location).
struct TargetForm {
  MultiLoginTerminal terminal;
  bool utf8 = true;
};

// Gives a delivery target the same identity that its record carries, so that notify_multi_login
// can find its receiver entry. A local target answers from its own snapshot; a remote one needs
// both a location with its link id and slot and a route for that slot.
std::optional<TargetForm> target_form(const UserLocation& target,
                                      std::span<const RemoteLocation> locations,
                                      const UserDirectory* directory) {
  if (const auto* local = std::get_if<LocalUserLocation>(&target)) {
    return TargetForm{local->handle, is_utf8(local->snapshot)};
  }
  const auto& remote = std::get<RemoteUserLocation>(target);
  const auto location = std::ranges::find_if(locations, [&](const RemoteLocation& candidate) {
    return candidate.link_id == remote.link_id && candidate.link_slot == remote.link_slot;
  });
  const std::optional<LinkRoute> route =
      directory != nullptr ? directory->route_for_link(remote.link_slot) : std::nullopt;
  // A missing encoding ends in no form rather than a default, so the terminal is passed over
  // instead of getting text in a guessed encoding. A route with any encoding other than
  // kLinkRouteUtf8 yields utf8 = false.
  if (location == locations.end() || !route || route->text_encoding == kLinkRouteNoEncoding) {
    return std::nullopt;
  }
  return TargetForm{
      RemoteTerminal{static_cast<std::uint32_t>(location->link_id), location->terminal},
      route->text_encoding == kLinkRouteUtf8};
}

// The notice lines go as messages 404.

// Each line encoded strictly in the receiver's encoding; none when one cannot be.
std::optional<std::vector<std::string>> encoded_lines(const std::vector<std::string>& lines,
                                                      bool utf8) {
  std::vector<std::string> encoded;
  encoded.reserve(lines.size());
  // All or nothing: if the third of four lines cannot be encoded, the two finished ones are
  // dropped as well, so no receiver is sent part of a notice for this reason.
  for (const std::string& line : lines) {
    auto text = protocol::encode_session_text_strict(utf8, line);
    if (!text) {
      return std::nullopt;
    }
    encoded.push_back(std::move(*text));
  }
  return encoded;
}

// Each line as one message 404 in the terminal's encoding; none when a line cannot be
// encoded strictly or framed.
std::optional<std::vector<protocol::SharedBytes>>
notice_frames_for(const std::vector<std::string>& lines, bool utf8, std::size_t max_payload) {
  std::optional<std::vector<std::string>> encoded = encoded_lines(lines, utf8);
  if (!encoded) {
    return std::nullopt;
  }
  std::vector<protocol::SharedBytes> frames;
  frames.reserve(encoded->size());
  // Frames are collected before the caller queues the first one, so a line too long for the
  // payload limit cannot leave a heading already sent.
  for (const std::string& line : *encoded) {
    auto frame = protocol::encode_error_message(line, max_payload);
    if (!frame) {
      return std::nullopt;
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

} // namespace

// `runtime` is a reference that is read again after each awaited delivery, so the caller must keep
// it alive until the coroutine has finished. The snapshot, targets and locations are locals and
// live in the coroutine itself.
boost::asio::awaitable<void> notify_multi_login(const SessionRuntime& runtime, SessionHandle session) {
  if (!runtime.registry) {
    co_return;
  }
  const std::optional<SessionSnapshot> fresh = runtime.registry->snapshot_by_session(session);
  if (!fresh) {
    co_return;
  }
  const UserEgress egress = user_egress_of(runtime);
  const std::vector<UserLocation> targets =
      collect_user_delivery_targets(egress, fresh->identity.name);
  // The new terminal is expected to be one of the targets, so a single target means there is
  // nobody to tell it about.
  if (targets.size() < 2) {
    co_return;
  }
  const UserDirectory* directory = egress.directory();
  // Stays empty without a directory or remote users; remote targets then add no records and get no
  // form below.
  std::vector<RemoteLocation> locations;
  if (directory != nullptr && directory->may_hold_remote_users()) {
    locations = directory->remote_locations(fresh->identity.name);
  }

  // A local terminal's record, or each endpoint the directory reports of a remote one.
  std::vector<MultiLoginRecord> others;
  // The targets are read after the snapshot, so the session may have gone in between. Finding its
  // handle in the list confirms that it is still there before anyone is told about it.
  bool fresh_among_targets = false;
  for (const UserLocation& target : targets) {
    if (const auto* local = std::get_if<LocalUserLocation>(&target)) {
      if (local->handle == session) {
        fresh_among_targets = true;
      } else {
        others.push_back(local_record(local->snapshot));
      }
      continue;
    }
    const auto& remote = std::get<RemoteUserLocation>(target);
    for (const RemoteLocation& location : locations) {
      if (location.link_id == remote.link_id && location.link_slot == remote.link_slot) {
        others.push_back(remote_record(location));
      }
    }
  }
  if (!fresh_among_targets) {
    co_return;
  }

  const std::vector<MultiLoginReceiver> receivers =
      multi_login_notice_receivers(local_record(*fresh), others);
  // The loop runs over targets, not receivers, because the target holds what delivery needs: the
  // outbox or the link location. Targets without a receiver entry, such as a terminal at the fresh
  // one's address, are skipped.
  for (const UserLocation& target : targets) {
    const std::optional<TargetForm> form = target_form(target, locations, directory);
    if (!form) {
      continue;
    }
    const auto receiver = std::ranges::find_if(receivers, [&](const MultiLoginReceiver& candidate) {
      return candidate.receiver.terminal == form->terminal;
    });
    if (receiver == receivers.end()) {
      continue;
    }
    const std::vector<std::string> lines = multi_login_notice_lines(receiver->shown, runtime.language);
    if (const auto* local = std::get_if<LocalUserLocation>(&target)) {
      const auto frames = notice_frames_for(lines, form->utf8, runtime.max_payload);
      if (!frames) {
        continue;
      }
      // Each line is a message of its own and the send result is ignored, so a line refused by the
      // byte budget does not hold back the next.
      for (const protocol::SharedBytes& frame : *frames) {
        OutboxMessage message;
        message.frames.push_back(frame);
        (void)try_send_within_byte_budget(local->snapshot.outbox, std::move(message));
      }
      continue;
    }
    std::optional<std::vector<std::string>> encoded = encoded_lines(lines, form->utf8);
    if (!encoded) {
      continue;
    }
    // Awaiting each delivery before starting the next hands the lines over in order, heading
    // first. Each line is moved into its frame, so `encoded` must not be read afterwards.
    for (std::string& line : *encoded) {
      protocol::Frame frame{wire(MessageType::ErrorMessage),
                            protocol::SharedBytes::freeze(std::move(line))};
      auto delivery = deliver_frames_to_location(egress, target, std::move(frame));
      (void)co_await std::move(delivery);
    }
  }
}

namespace {

// What differs between the closing cases; close_terminals holds the shared steps. The callers fill
// it by position, so a field added or moved in the middle shifts their values. The string_view
// fields only borrow their text, which must outlive the close_terminals call.
struct RecheckVariant {
  ProtocolTextKey key;
  std::vector<TextArg> args;
  // Whether the terminal (with its current snapshot) is to be closed.
  std::function<bool(const SessionSnapshot&)> applies;
  // The level the cooldown test uses: the terminal's current one when none.
  std::optional<UserLevel> cooldown_level;
  // Whether the final notice goes past the outgoing byte budget (a kill or nuke by an
  // operator, which must never be refused by a full outbox).
  bool forced = false;
  // Written when a terminal's final notice cannot be prepared (the terminal is closed
  // without it); empty: nothing is written.
  std::string_view notice_failure_line{};
  // A second line of the final notice (the kill notice naming its reason); empty: none.
  std::string_view detail{};
};

// In the loop, `continue` means the terminal needs nothing more: it is gone, filtered out or has
// its final notice queued. Falling out of the frame block instead means that no notice was queued,
// and leads to the close signal at the bottom.
void close_terminals(const SessionRuntime& runtime, std::span<const SessionSnapshot> terminals,
                     bool cooldown, const RecheckVariant& variant) {
  // Rendered once, since language and arguments are the same for the whole batch; only the
  // encoding is chosen per terminal.
  const std::string text = render_protocol_text(variant.key, runtime.language, variant.args);
  for (const SessionSnapshot& taken : terminals) {
    if (!runtime.registry) {
      DiagnosticLine("KESTRUM_MULTI_LOGIN_DEGRADED").field("error_id", "terminal-recheck").emit();
      continue;
    }
    // Only the handle is used from the taken snapshot. Level, address, encoding, outbox and
    // control come from the current one, since they may have changed since it was taken.
    const std::optional<SessionSnapshot> current = runtime.registry->snapshot_by_session(taken.handle);
    if (!current || !variant.applies(*current)) {
      continue;
    }
    const UserLevel level = variant.cooldown_level.value_or(current->identity.level);
    // This comes before the notice is built, so the address is recorded even when the notice fails
    // and the terminal is closed by signal.
    if (cooldown && is_user_or_below(level) &&
        current->address.is_v4() && runtime.record_minute_client_address) {
      runtime.record_minute_client_address(current->address,
                                           runtime.connection_limits.load().reconnect_cooldown_enabled);
    }
    // Unlike the multi-login lines, this text does not use the strict encoder: a terminal about to
    // be closed should still get a reason, even an imperfect one.
    auto frame = protocol::encode_error_message(
        protocol::encode_session_text(is_utf8(*current), text), runtime.max_payload);
    if (frame) {
      OutboxMessage message;
      message.kind = OutboxMessage::Kind::FinalNotice;
      message.frames.push_back(std::move(*frame));
      // The detail travels in the same message as the main text, so both are queued or refused
      // together. If it cannot be framed it is left out and the main text still goes.
      if (!variant.detail.empty()) {
        if (auto detail = protocol::encode_error_message(
                protocol::encode_session_text(is_utf8(*current), variant.detail), runtime.max_payload)) {
          message.frames.push_back(std::move(*detail));
        }
      }
      // A forced notice needs only a free slot and skips the byte budget; with no slot left it
      // falls through to the close signal. An ordinary notice has to fit the budget, and any
      // status but Sent falls through too.
      if (variant.forced) {
        if (auto permit = current->outbox.reserve_slot()) {
          force_push_to_terminal(std::move(*permit), std::move(message));
          continue;
        }
      } else if (try_send_within_byte_budget(current->outbox, std::move(message)).status ==
                 OutboxSendStatus::Sent) {
        continue;
      }
    }
    if (!variant.notice_failure_line.empty()) {
      DiagnosticLine(variant.notice_failure_line).emit();
    }
    // The last resort that makes sure a terminal passing the filter is told to end even though no
    // final notice reached its queue.
    current->control.raise();
  }
}

} // namespace

// The filter compares with the level at this moment, so a terminal that was taken but has changed
// level since then stays open. Passing the same level as cooldown_level makes the cooldown test
// agree with the filter.
void close_terminals_after_kill(const SessionRuntime& runtime,
                                std::span<const SessionSnapshot> terminals, bool cooldown,
                                UserLevel level, std::string_view reason_notice,
                                std::string_view killing_server) {
  const bool by_server = !killing_server.empty();
  std::vector<TextArg> args;
  if (by_server) {
    args.push_back(TextArg{"server_alias", killing_server});
  }
  close_terminals(runtime, terminals, cooldown,
                  RecheckVariant{by_server ? ProtocolTextKey::SERVER_KICK
                                           : ProtocolTextKey::USER_KILL_TARGET,
                                 std::move(args),
                                 [level](const SessionSnapshot& s) { return s.identity.level == level; },
                                 level,
                                 true,
                                 "KESTRUM_USER_KILL_DEGRADED target-notice",
                                 reason_notice});
}

// Forced like a kill, but with no failure line: a nuke notice that cannot be queued closes the
// terminal without a diagnostic.
void close_terminals_after_nuke(const SessionRuntime& runtime,
                                std::span<const SessionSnapshot> terminals, bool cooldown) {
  close_terminals(runtime, terminals, cooldown,
                  RecheckVariant{ProtocolTextKey::USER_NUKE_TARGET,
                                 {},
                                 [](const SessionSnapshot&) { return true; },
                                 std::nullopt,
                                 true});
}

// Not forced, so a terminal whose outbox is over its byte budget is closed by signal without
// reading who evicted it.
void close_terminals_after_ghost_kill(const SessionRuntime& runtime,
                                      std::span<const SessionSnapshot> terminals, bool cooldown,
                                      std::string_view actor) {
  close_terminals(runtime, terminals, cooldown,
                  RecheckVariant{ProtocolTextKey::GHOST_TARGET_KICK,
                                 {{"actor", actor}},
                                 [](const SessionSnapshot&) { return true; },
                                 std::nullopt});
}

// Takes and returns the fields by value, so calls can be chained by moving the result of one into
// the next.
NoticeFields push_notice_field(NoticeFields fields, std::uint8_t id, std::string text) {
  if (trim_white_space(text).empty()) {
    return fields;
  }
  fields.fields.emplace_back(id, std::move(text));
  return fields;
}

// Copies the borrowed text into a string first, because the stored field owns its content.
NoticeFields push_notice_field_bytes(NoticeFields fields, std::uint8_t id, std::string_view text) {
  return push_notice_field(std::move(fields), id, std::string(text));
}

} // namespace kestrum
