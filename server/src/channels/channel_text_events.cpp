#include "channels/channel_text_events.hpp"

#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "accounts/login_consent_store.hpp"
#include "channels/channel_list.hpp"
#include "channels/default_neighbours.hpp"
#include "channels/inband_command_chain.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_remote_line.hpp"
#include "commands/chat_flood.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/transfers/registered_point_moves.hpp"
#include "guild/guild_service.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {

namespace {

using ReplySender = OneShotSender<SessionReplyBlocks>;

// The reply of frame blocks the event carries; a sender of nothing when it has none, so
// every answer below can be sent unconditionally.
ReplySender take_reply(SessionEvent& event) {
  if (auto* blocks = std::get_if<ReplySender>(&event.reply)) {
    return std::move(*blocks);
  }
  return ReplySender(nullptr);
}

void answer(ReplySender& reply, std::vector<protocol::SharedBytes> frames) {
  (void)reply.send(std::move(frames));
}

// "You are muzzled" in the session's code page: a notice on the line's route (the
// channel an emote word or a raw frame was typed in), else one 404, left out while the
// user hides error messages; empty when it cannot be framed.
std::vector<protocol::SharedBytes> cannot_talk_frames(const SessionRuntime& runtime,
                                                      bool hide_errors,
                                                      const std::optional<NoticeTarget>& route,
                                                      bool utf8) {
  return build_notice_frames(runtime.max_payload, hide_errors, route,
                             render_cannot_talk(runtime.language, utf8), utf8);
}

std::size_t channel_message_byte_limit(const SessionRuntime& runtime) {
  return runtime.channel_list ? runtime.channel_list->message_byte_limit()
                              : ChannelRuntimePolicy{}.max_channel_public_bytes;
}

// The fields of a line as the session sent them, decoded from its code page.
struct SentChannelLine {
  std::uint16_t message_type = 0;
  std::string payload; // the whole payload (kept for the link relay)
  std::string channel;
  std::string text;
};

// What a line event (a channel text or an emote) works from: its reply, the sender's code
// page, the acting session and the event's frame as the kind's reader gives it (not of
// this type when the event carries no frame).
template <class Line>
struct ChannelLineEvent {
  ReplySender reply;
  bool utf8 = false;
  SessionSnapshot sender;
  SessionHandle session;
  std::optional<NoticeTarget> route; // where its answers go (notice_route)
  DeliveryReceipt* receipt = nullptr; // the event's, when its sender asks for one
  const protocol::Frame* frame = nullptr;
  protocol::DecodeOutcome<Line> decoded{protocol::NotThisType{}};

  // Only for a decoded line.
  [[nodiscard]] SentChannelLine sent() const {
    const Line& fields = decoded.value();
    return SentChannelLine{
        .message_type = frame->message_type,
        .payload = protocol::decode_session_text_lossy(utf8, frame->payload.view()),
        .channel = protocol::decode_session_text_lossy(utf8, fields.channel),
        .text = protocol::decode_session_text_lossy(utf8, fields.text),
    };
  }
};

// An emote as decode_emote reads the event's frame.
protocol::DecodeOutcome<protocol::ChannelQuotedText> event_emote(const SessionEvent& event) {
  const protocol::Frame* frame = event_frame(event);
  return frame != nullptr ? protocol::decode_emote(*frame)
                          : protocol::DecodeOutcome<protocol::ChannelQuotedText>{protocol::NotThisType{}};
}

// None when the event names no live session; its reply then goes unanswered.
template <class Line, protocol::DecodeOutcome<Line> (*read)(const SessionEvent&)>
std::optional<ChannelLineEvent<Line>> open_channel_line_event(const SessionRuntime& runtime,
                                                              SessionEvent& event) {
  ReplySender reply = take_reply(event);
  std::optional<SessionSnapshot> sender = event_sender_snapshot(runtime, event);
  if (!sender) {
    return std::nullopt;
  }
  return ChannelLineEvent<Line>{
      .reply = std::move(reply),
      .utf8 = event.utf8,
      .sender = std::move(*sender),
      .session = *event.session,
      .route = notice_route(event),
      .receipt = event_delivery_receipt(event),
      .frame = event_frame(event),
      .decoded = read(event),
  };
}

// The delivery request of a sent line, `silenced` as the kind reckons it.
template <class Line>
ChannelTextRequest member_line_request(const SessionRuntime& runtime,
                                       const ChannelLineEvent<Line>& line,
                                       const SentChannelLine& sent, bool silenced) {
  return ChannelTextRequest{
      .session = line.session,
      .channel = sent.channel,
      .text = sent.text,
      .payload = sent.payload,
      .utf8 = line.utf8,
      .byte_limit = channel_message_byte_limit(runtime),
      .silenced = silenced,
      .rich_text = false,
      // The other loops fill their own members of a large channel; a line whose sender
      // asked for a receipt is filled whole here, so every dropped copy is counted.
      .loop_part_threshold = line.receipt != nullptr ? 0 : kLoopPartThreshold,
  };
}

// The sender's silence flag of the delivery: muzzled, or (while consent is required for
// chat) a consent still pending.
bool sender_silenced(const SessionRuntime& runtime, const ChannelTextNeighbours& neighbours,
                     const SessionSnapshot& snapshot) {
  if (snapshot.identity.muzzled) {
    return true;
  }
  if (const LiveConsent& consent = *runtime.consent.read_cached();
      !consent.settings.enabled || !consent.settings.chat_block) {
    return false;
  }
  const std::optional<bool> pending = neighbours.login_consent_pending(runtime, snapshot);
  if (!pending) {
    DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "state-unreadable").emit();
    return false;
  }
  return *pending;
}

// The chat-flood check of a line that counts (a candidate): none to go on to the
// delivery, else how the event ends (the check failed, or answered instead).
boost::asio::awaitable<std::optional<EventCompletion>>
flood_gate(const SessionRuntime& runtime, const ChannelTextNeighbours& neighbours,
           ReplySender& reply,
           const std::expected<std::optional<FloodCandidate>, ChannelError>& candidate,
           const SessionSnapshot& snapshot, const std::optional<NoticeTarget>& route, bool utf8) {
  if (!candidate) {
    co_return EventCompletion::RuntimeFailure;
  }
  if (!*candidate) {
    co_return std::nullopt;
  }
  ChatFloodSubject subject{
      .candidate = **candidate,
      .sender = snapshot.identity.name,
      .session = snapshot.handle,
      .hide_errors = snapshot.identity.error_notice_off,
      .route = route,
      .utf8 = utf8,
  };
  ChatFloodVerdict verdict = co_await neighbours.check_chat_flood(runtime, subject);
  if (verdict.kind == ChatFloodVerdict::Kind::Failure) {
    co_return EventCompletion::RuntimeFailure;
  }
  if (verdict.kind == ChatFloodVerdict::Kind::Answer) {
    answer(reply, std::move(verdict.frames));
    co_return EventCompletion::Completed;
  }
  co_return std::nullopt;
}

// How a delivery that did not reach the channel ends the event (none: it was delivered).
std::optional<EventCompletion>
answer_undelivered(const SessionRuntime& runtime, ReplySender& reply,
                   const std::expected<ChannelTextDelivery, ChannelError>& delivery,
                   bool hide_errors, const std::optional<NoticeTarget>& route, bool utf8) {
  if (!delivery) {
    return EventCompletion::RuntimeFailure;
  }
  switch (delivery->outcome) {
  case ChannelTextOutcome::Refused:
    answer(reply, cannot_talk_frames(runtime, hide_errors, route, utf8));
    return EventCompletion::Completed;
  case ChannelTextOutcome::NotDelivered:
    answer(reply, {});
    return EventCompletion::Completed;
  case ChannelTextOutcome::Delivered:
    break;
  }
  return std::nullopt;
}

// A delivered line goes to the guild peers (the payload as sent, not cut to the byte
// limit; only while a guild runs), then to linked servers.
boost::asio::awaitable<void>
relay_delivered_line(const SessionRuntime& runtime, const ChannelTextNeighbours& neighbours,
                     const std::string& sender, const std::string& payload_text,
                     const ChannelTextDelivery& delivery, std::uint16_t message_type) {
  if (runtime.guild) {
    std::string name = sender;
    std::string payload = payload_text;
    co_await neighbours.relay_channel_payload(
        runtime, std::move(name), std::move(payload),
        message_type == protocol::wire(protocol::MessageType::ChannelEmote));
  }
  ChannelTextLinkRelay relay{
      .sender = sender,
      .relay = delivery.relay.value_or(ChannelTextRelayData{}),
      .message_type = message_type,
  };
  co_await neighbours.relay_channel_text_to_links(runtime, std::move(relay));
}

} // namespace

// ---- Default neighbours ----------------------------------------------------------------

boost::asio::awaitable<bool>
ChannelTextNeighbours::rich_text_enabled(const SessionRuntime& runtime) const {
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  co_return settings && settings->channel_rtf_enabled;
}

boost::asio::awaitable<std::string>
ChannelTextNeighbours::invite_alias(const SessionRuntime& runtime) const {
  std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  co_return settings ? std::move(settings->force_invite_command) : std::string();
}

boost::asio::awaitable<ChatFloodVerdict>
ChannelTextNeighbours::check_chat_flood(const SessionRuntime& runtime,
                                        const ChatFloodSubject& subject) const {
  ChatFloodLine line{
      .session = subject.session,
      .user_name = subject.sender,
      .channel_key = subject.candidate.channel_key,
      .channel_name = subject.candidate.display_name,
      .text = subject.candidate.text,
      .silent = subject.hide_errors,
      .route = subject.route,
      .utf8 = subject.utf8,
  };
  auto step = handle_chat_flood(runtime, std::move(line));
  ChatFloodResult result = co_await std::move(step);
  if (result.kind == ChatFloodResult::Kind::GoesOn) {
    co_return ChatFloodVerdict{};
  }
  if (result.kind == ChatFloodResult::Kind::NewlyMuzzled && runtime.channel_registry) {
    // The channel hears it from the server, the flooder first.
    (void)runtime.channel_registry->announce_flood_muzzle(subject.candidate.display_name,
                                                          subject.sender, true);
  }
  co_return ChatFloodVerdict{ChatFloodVerdict::Kind::Answer, std::move(result.reply)};
}

std::optional<bool>
ChannelTextNeighbours::login_consent_pending(const SessionRuntime& runtime,
                                             const SessionSnapshot& sender) const {
  if (!runtime.consent_store) {
    return false;
  }
  const auto status = load_login_consent_state(*runtime.consent_store, runtime.consent.read()->settings,
                                               sender.identity.name, consent_clock_now());
  if (!status) {
    return std::nullopt;
  }
  return consent_owed(*status);
}

boost::asio::awaitable<std::optional<PointSettings>>
ChannelTextNeighbours::points_settings(const SessionRuntime& runtime) const {
  co_return kestrum::points_settings(runtime);
}

boost::asio::awaitable<void>
ChannelTextNeighbours::credit_channel_message_points(const SessionRuntime& runtime,
                                                     ChannelPointsCredit credit) const {
  const bool active = credit.enabled && credit.registered;
  if (active && runtime.point_store && runtime.point_credits) {
    // Off the line's path: the credit task applies it, the line goes on now.
    runtime.point_credits->submit(PointCredit{std::move(credit.sender), credit.credit});
    co_return;
  }
  co_await apply_registered_point_delta(runtime, std::move(credit.sender), credit.credit, active);
}

boost::asio::awaitable<void>
ChannelTextNeighbours::relay_channel_payload(const SessionRuntime& runtime, std::string sender,
                                             std::string payload, bool emote) const {
  if (runtime.guild) {
    runtime.guild->relay_channel_text(emote, sender, payload);
  }
  co_return;
}

boost::asio::awaitable<void>
ChannelTextNeighbours::relay_channel_text_to_links(const SessionRuntime& runtime,
                                                   ChannelTextLinkRelay relay) const {
  co_await broadcast_channel_text_to_links(runtime, relay.message_type, std::move(relay.sender),
                                           std::move(relay.relay.payload));
}

// ---- The event -------------------------------------------------------------------------

boost::asio::awaitable<EventCompletion> run_channel_text_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* slot,
                                                               SessionEvent event) {
  return execute_channel_text_event(runtime, slot, std::move(event),
                                    default_neighbours<ChannelTextNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_text_event(const SessionRuntime& runtime, HandlerSlotScope* slot,
                           SessionEvent event, const ChannelTextNeighbours& neighbours) {
  // 1. The acting session and the line as sent, as the session's table read it: the
  // handler only builds this event from a line that decodes, so a frame from elsewhere
  // that does not is answered like a line that cannot be delivered.
  std::optional<ChannelLineEvent<protocol::ChannelText>> line =
      open_channel_line_event<protocol::ChannelText, &event_channel_line>(runtime, event);
  if (!line) {
    co_return EventCompletion::RuntimeFailure;
  }
  if (!line->decoded.is_parsed()) {
    answer(line->reply, {});
    co_return EventCompletion::Completed;
  }
  const SentChannelLine sent = line->sent();

  // 2. Rich text. The setting is read from storage, so only for a text that needs it.
  if (protocol::carries_rich_text(sent.text)) {
    const bool rich_text = co_await neighbours.rich_text_enabled(runtime);
    if (!rich_text) {
      answer(line->reply, {});
      co_return EventCompletion::Completed;
    }
  }

  // 3, 4. The in-band commands. Only a line that starts with '>' can be one (the alias
  // rewrite leaves every other line as it is), so only such a line reads the alias.
  {
    std::string command_line = protocol::encode_session_text(line->utf8, sent.text);
    std::string alias;
    if (!command_line.empty() && command_line.front() == '>') {
      alias = co_await neighbours.invite_alias(runtime);
      command_line = apply_invite_alias(command_line, line->utf8, alias);
    }
    InbandCommandRequest request{command_line, sent.channel, line->sender, line->session,
                                 line->utf8,   line->reply,  alias};
    const std::optional<EventCompletion> command =
        co_await offer_inband_command(runtime, slot, request);
    if (command) {
      co_return *command;
    }
  }

  if (!runtime.channel_registry) {
    co_return EventCompletion::RuntimeFailure;
  }
  ChannelRegistry& channels = *runtime.channel_registry;
  ChannelTextRequest request =
      member_line_request(runtime, *line, sent, line->sender.identity.muzzled);

  // 5, 6. The chat-flood check of a line that counts.
  const auto candidate = channels.flood_check_candidate(request);
  if (const std::optional<EventCompletion> ended = co_await flood_gate(
          runtime, neighbours, line->reply, candidate, line->sender, line->route, line->utf8)) {
    co_return *ended;
  }

  // 7, 8. Local delivery.
  const bool earns_points = sent.text.empty() || sent.text.front() != '~';
  request.silenced = sender_silenced(runtime, neighbours, line->sender);
  const auto delivery = channels.deliver_member_text(request);
  if (const std::optional<EventCompletion> ended = answer_undelivered(
          runtime, line->reply, delivery, line->sender.identity.error_notice_off, line->route,
          line->utf8)) {
    co_return *ended;
  }
  if (line->receipt != nullptr && delivery->dropped > 0) {
    line->receipt->mark_dropped();
  }

  // 9. Points. Their failures are the credit's to log; the event goes on.
  if (earns_points) {
    const std::optional<PointSettings> points = co_await neighbours.points_settings(runtime);
    if (points) {
      ChannelPointsCredit credit{
          .enabled = points->enabled && points->channel_message_credit != 0,
          .credit = points->channel_message_credit,
          .sender = line->sender.identity.name,
          .registered = line->sender.identity.account.has_value(),
      };
      co_await neighbours.credit_channel_message_points(runtime, std::move(credit));
    }
  }

  // 10, 11. The guild peers, then linked servers.
  co_await relay_delivered_line(runtime, neighbours, line->sender.identity.name, sent.payload,
                                *delivery, sent.message_type);
  answer(line->reply, {});
  co_return EventCompletion::Completed;
}

// ---- The emote event --------------------------------------------------------------------

boost::asio::awaitable<EventCompletion> run_channel_emote_event(const SessionRuntime& runtime,
                                                                HandlerSlotScope* /*slot*/,
                                                                SessionEvent event) {
  return execute_channel_emote_event(runtime, std::move(event),
                                     default_neighbours<ChannelTextNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_emote_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelTextNeighbours& neighbours) {
  // 1. The acting session.
  std::optional<ChannelLineEvent<protocol::ChannelQuotedText>> line =
      open_channel_line_event<protocol::ChannelQuotedText, &event_emote>(runtime, event);
  if (!line) {
    co_return EventCompletion::RuntimeFailure;
  }
  const bool hide_errors = line->sender.identity.error_notice_off;

  // 2. The arguments: a channel or a text (the decoder gives an empty text as "\"\"").
  if (!line->decoded.is_parsed() ||
      (line->decoded.value().channel.empty() && line->decoded.value().text == "\"\"")) {
    answer(line->reply, wrong_argument_count_frames(runtime.language, runtime.max_payload,
                                                    hide_errors, line->route, line->utf8));
    co_return EventCompletion::Completed;
  }
  const SentChannelLine sent = line->sent();
  if (!runtime.channel_registry) {
    co_return EventCompletion::RuntimeFailure;
  }
  ChannelRegistry& channels = *runtime.channel_registry;

  // 3. The preparation and the chat-flood check of an emote that would be delivered.
  // The rich-text setting is read from storage, so only for a text that needs it.
  ChannelTextRequest request =
      member_line_request(runtime, *line, sent, sender_silenced(runtime, neighbours, line->sender));
  if (protocol::carries_rich_text(sent.text)) {
    request.rich_text = co_await neighbours.rich_text_enabled(runtime);
  }
  if (!request.silenced) {
    const auto candidate = channels.emote_flood_candidate(request);
    if (candidate && !*candidate) {
      answer(line->reply, {});
      co_return EventCompletion::Completed;
    }
    if (const std::optional<EventCompletion> ended = co_await flood_gate(
            runtime, neighbours, line->reply, candidate, line->sender, line->route, line->utf8)) {
      co_return *ended;
    }
  }

  // 4. The delivery.
  const auto delivery = channels.deliver_member_emote(request);
  if (const std::optional<EventCompletion> ended =
          answer_undelivered(runtime, line->reply, delivery, hide_errors, line->route,
                             line->utf8)) {
    co_return *ended;
  }

  // 5. The guild peers, then linked servers.
  co_await relay_delivered_line(runtime, neighbours, line->sender.identity.name, sent.payload,
                                *delivery, sent.message_type);
  answer(line->reply, {});
  co_return EventCompletion::Completed;
}

} // namespace kestrum
