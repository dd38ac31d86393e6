// A local member's public text and emotes: who may speak, the byte cut, and one frame
// per member in the member's own encoding, delivered under the registry's shared lock and
// the channel's own line mutex (channel_registry_lock.hpp; a member's line: the outboxes
// the sender fills itself just after it, from the channel's kept list).

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_remote_line.hpp"
#include "channels/registry/channel_text_frames.hpp"
#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "core/text_trim.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_channel_services.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kRichTextMarker = "{\\rtf";
constexpr std::string_view kSkippedLine = "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED";
constexpr std::size_t kShortestEmote = 3;

// The blank and ">" rules of public text (checked before the lock).
// Whether a line that begins with '>' is a command word, typed here or relayed: such a
// line reaches nobody as text. A line whose word after the '>' is empty or digits alone
// names no command ("> as quoted"; digits that name a message type were taken before as
// a raw frame) and is said to the channel. (The in-band chain, read on its own, refuses
// every '>' line that no command takes; the parsing of the words sends these as text,
// which is what a user typing them expects.)
bool is_command_line(std::string_view text) {
  if (text.empty() || text.front() != '>') {
    return false;
  }
  const std::string_view word = text.substr(1, text.find(' ', 1) - 1);
  return !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_speakable_public_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return !trimmed.empty() && !is_command_line(text);
}

// Whether a plain member may speak in a moderated channel: operator rights or a voice.
bool may_speak_when_moderated(const Channel& channel, const ChannelMember& member) {
  if (channel.has_operator_rights(member.nick, member.level)) {
    return true;
  }
  for (const std::string& voice : channel.voices) {
    if (encoding::unicode_lowercase(voice) == member.folded_nick) {
      return true;
    }
  }
  return false;
}

// The emote text rules: at least three bytes (its quotes included), and rich text only
// when allowed.
bool is_deliverable_emote_text(std::string_view text, bool rich_text) {
  return text.size() >= kShortestEmote &&
         (rich_text || text.find(kRichTextMarker) == std::string_view::npos);
}

// The emote rules that need no channel: a usable name and the text rules.
bool is_deliverable_emote(const ChannelTextRequest& request) {
  return is_keyable_name(request.channel) && is_deliverable_emote_text(request.text, request.rich_text);
}

// Whether some character of the text has an upper and a lower case (the operator
// emote's rule); bytes that are no valid UTF-8 have none.
bool has_cased_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    if (step.valid && encoding::has_case_mapping(step.code_point)) {
      return true;
    }
    pos += step.length;
  }
  return false;
}

// The member entry of a line's sender, or null: first where the channel's recent
// senders stood (LoopMemberLists::sender_positions), then by a search, whose finding is
// kept for the sender's next line. Under the registry's shared lock and the channel's
// line mutex, which guards the kept positions.
const ChannelMember* line_sender(const Channel& channel, const SessionHandle& handle) {
  LoopMemberLists& kept = channel.loop_members;
  for (const std::size_t position : kept.sender_positions) {
    if (position < channel.members.size() && channel.members[position].handle == handle) {
      return &channel.members[position];
    }
  }
  const ChannelMember* found = channel.member_by_handle(handle);
  if (found != nullptr) {
    kept.sender_positions[kept.next_sender_position] =
        static_cast<std::size_t>(found - channel.members.data());
    kept.next_sender_position = (kept.next_sender_position + 1) % kept.sender_positions.size();
  }
  return found;
}

// Whether the sender is barred from public text now.
bool public_text_refused(const Channel& channel, const ChannelMember& sender, bool silenced) {
  return silenced || ((channel.modes & ChannelModes::kModerated) != 0 &&
                      !may_speak_when_moderated(channel, sender));
}

// What handing one line out came to: the outbox deliveries, and the recipients left out
// because their encoding could not carry the channel name or the label. Then what is
// left to deliver once the registry's lock is released: the members the sender fills
// itself, from the list the channel keeps, and the line's frames
// (channel_remote_line.hpp).
struct LineTally {
  ChannelDeliveryCounts counts;
  std::uint64_t skipped = 0;
  std::shared_ptr<const LoopMemberList> after_lock;
  protocol::SharedBytes frames[2];
};

// Hands one line to members one at a time, in the member's own encoding. While the label
// is the same for all (the sender is not cloaked) a frame is built once per encoding and
// shared, so a line costs at most two encodings however many members it reaches. Each
// member is one recipient, so the frames go straight into the outboxes: an outbox that
// refuses asks its session to close, as a batch delivery would.
struct LineOffer {
  const Channel& channel;
  ChannelTextFrameKind kind;
  std::string_view shown;
  bool cloaked = false; // true: the label depends on each member (notice_actor_name)
  std::string_view text;
  std::size_t frame_limit = 0;
  LineTally& tally;
  std::optional<protocol::SharedBytes> shared[2] = {};

  void to(const ChannelMember& member) {
    const std::size_t slot = member.utf8 ? 1 : 0;
    std::expected<protocol::SharedBytes, ChannelError> frame =
        std::unexpected(ChannelError::Encoding);
    if (!cloaked && shared[slot]) {
      frame = *shared[slot];
    } else {
      const std::string label =
          cloaked ? notice_actor_name(true, shown, member.level) : std::string(shown);
      frame = encode_channel_text_frame(kind, channel.name, label, text, member.utf8, frame_limit);
      if (frame && !cloaked) {
        shared[slot] = *frame;
      }
    }
    if (!frame) {
      if (tally.skipped < std::numeric_limits<std::uint64_t>::max()) {
        ++tally.skipped;
      }
      return;
    }
    OutboxMessage message;
    message.frames.push_back(std::move(*frame));
    offer_channel_notification(member.outbox, member.control, std::move(message), tally.counts);
  }
};

// Puts one frame of the line into every local member's outbox, the sender included, in
// member order (LineOffer). With a `loop_threshold`, each other loop holding at least that
// many members is handed a part of the line that fills its members there
// (channel_remote_line.hpp), and the members the sender fills itself are left in `tally`
// for after the lock: the lock is then held for the decision alone, not for hundreds of
// outboxes, while the channel's other senders and its joins and parts wait for it. A
// cloaked sender's line, whose label depends on each member, is filled here whole.
// `drops_kind` names the delivery in the parts' reports.
void deliver_channel_text(const Channel& channel, const ChannelMember& sender,
                          std::string_view shown, ChannelTextFrameKind kind, std::string_view text,
                          std::size_t frame_limit, LineTally& tally, std::size_t loop_threshold,
                          std::string_view drops_kind) {
  if (loop_threshold == 0 || sender.cloaked) {
    LineOffer offer{.channel = channel,
                    .kind = kind,
                    .shown = shown,
                    .cloaked = sender.cloaked,
                    .text = text,
                    .frame_limit = frame_limit,
                    .tally = tally};
    for (const ChannelMember& member : channel.members) {
      offer.to(member);
    }
    return;
  }
  // Both encodings' frames first, for the parts: an encoding no member reads is not made.
  bool wanted[2] = {false, false};
  for (const ChannelMember& member : channel.members) {
    wanted[member.utf8 ? 1 : 0] = true;
  }
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!wanted[slot]) {
      continue;
    }
    auto frame = encode_channel_text_frame(kind, channel.name, shown, text, slot == 1, frame_limit);
    if (frame) {
      tally.frames[slot] = std::move(*frame);
    }
  }
  tally.after_lock = hand_line_to_loops(channel.members, channel.loop_members, tally.frames,
                                        loop_threshold, kSkippedLine, drops_kind);
}

// After the lock: the line `skipped_line` when recipients whose encoding could not carry
// the text were left out, then the drops of the delivery under `kind`.
void report_text_delivery(std::string_view skipped_line, const LineTally& tally,
                          std::string_view kind) {
  if (tally.skipped > 0) {
    DiagnosticLine(skipped_line).field("recipients", tally.skipped).emit();
  }
  report_notification_drops(tally.counts, kind);
}

// The speaker of a line from beyond this server (a linked server, a guild peer), who is no
// local member.
ChannelMember outside_speaker(std::string_view nick, bool cloaked) {
  ChannelMember speaker;
  speaker.nick = std::string(nick);
  speaker.folded_nick = encoding::unicode_lowercase(nick);
  speaker.cloaked = cloaked;
  return speaker;
}

ChannelTextRelayData channel_text_relay(std::string key, std::string_view payload) {
  return ChannelTextRelayData{.channel_key = std::move(key), .payload = std::string(payload)};
}

} // namespace

template <class Outcome, class Deliver>
Outcome ChannelRegistry::deliver_channel_line(std::string_view key, Outcome missing,
                                              std::string_view skipped_line,
                                              std::string_view drops_kind, Deliver&& deliver) {
  LineTally tally;
  Outcome outcome = std::move(missing);
  {
    const std::shared_lock lock(mutex_);
    if (const Channel* channel = state_.find(key); channel != nullptr) {
      const std::lock_guard line(channel->loop_members.line_mutex.mutex);
      outcome = deliver(*channel, tally);
    }
  }
  if (tally.after_lock) {
    fill_member_outboxes(*tally.after_lock, tally.frames, tally.counts, tally.skipped);
  }
  report_text_delivery(skipped_line, tally, drops_kind);
  if constexpr (std::is_same_v<Outcome, ChannelTextDelivery>) {
    outcome.dropped = saturating_add(tally.skipped, tally.counts.failed);
  }
  return outcome;
}

std::expected<std::optional<FloodCandidate>, ChannelError>
ChannelRegistry::flood_check_candidate(const ChannelTextRequest& request) {
  if (!is_keyable_name(request.channel) || !is_speakable_public_text(request.text)) {
    return std::nullopt;
  }
  const std::string_view cut =
      cut_to_encoded_byte_limit(request.text, request.utf8, request.byte_limit);
  const std::string key = name_key(request.channel);
  const std::shared_lock lock(mutex_);
  const Channel* channel = state_.find(key);
  if (channel == nullptr) {
    return std::nullopt;
  }
  const std::lock_guard line(channel->loop_members.line_mutex.mutex);
  const ChannelMember* sender = line_sender(*channel, request.session);
  if (sender == nullptr || public_text_refused(*channel, *sender, request.silenced)) {
    return std::nullopt;
  }
  return FloodCandidate{.channel_key = key, .display_name = channel->name, .text = std::string(cut)};
}

std::expected<ChannelTextDelivery, ChannelError>
ChannelRegistry::deliver_member_text(const ChannelTextRequest& request) {
  if (!is_keyable_name(request.channel) || !is_speakable_public_text(request.text)) {
    return ChannelTextDelivery{};
  }
  return deliver_member_line(request, ChannelTextFrameKind::PublicText);
}

std::expected<ChannelTextDelivery, ChannelError>
ChannelRegistry::deliver_member_line(const ChannelTextRequest& request, ChannelTextFrameKind kind) {
  const bool public_text = kind == ChannelTextFrameKind::PublicText;
  const std::string_view drops_kind = public_text ? "channel-public" : "channel-emote";
  std::string cut_emote;
  const std::string_view cut =
      public_text ? cut_to_encoded_byte_limit(request.text, request.utf8, request.byte_limit)
                  : cut_emote_to_encoded_byte_limit(request.text, request.utf8,
                                                    request.byte_limit, cut_emote);
  const std::string key = name_key(request.channel);
  const bool leech = leech_identity();
  return deliver_channel_line(
      key, ChannelTextDelivery{}, kSkippedLine, drops_kind,
      [&](const Channel& channel, LineTally& tally) {
        ChannelTextDelivery delivery;
        const ChannelMember* sender = line_sender(channel, request.session);
        if (sender == nullptr) {
          return delivery;
        }
        if (public_text && public_text_refused(channel, *sender, request.silenced)) {
          delivery.outcome = ChannelTextOutcome::Refused;
          return delivery;
        }
        const std::string shown = channel.shown_name(*sender, leech);
        deliver_channel_text(channel, *sender, shown, kind, cut, frame_limit_, tally,
                             request.loop_part_threshold, drops_kind);
        log_channel_event(channel.name, shown, ChannelLogEvent::Message, cut);
        delivery.outcome = ChannelTextOutcome::Delivered;
        delivery.relay = channel_text_relay(key, request.payload);
        return delivery;
      });
}

std::expected<std::optional<FloodCandidate>, ChannelError>
ChannelRegistry::emote_flood_candidate(const ChannelTextRequest& request) {
  if (!is_deliverable_emote(request)) {
    return std::nullopt;
  }
  const std::string key = name_key(request.channel);
  const std::shared_lock lock(mutex_);
  const Channel* channel = state_.find(key);
  if (channel == nullptr) {
    return std::nullopt;
  }
  const std::lock_guard line(channel->loop_members.line_mutex.mutex);
  if (line_sender(*channel, request.session) == nullptr) {
    return std::nullopt;
  }
  std::string cut;
  return FloodCandidate{.channel_key = key,
                        .display_name = channel->name,
                        .text = std::string(cut_emote_to_encoded_byte_limit(
                            request.text, request.utf8, request.byte_limit, cut))};
}

std::expected<ChannelTextDelivery, ChannelError>
ChannelRegistry::deliver_member_emote(const ChannelTextRequest& request) {
  if (request.silenced) {
    return ChannelTextDelivery{.outcome = ChannelTextOutcome::Refused, .relay = std::nullopt};
  }
  if (!is_deliverable_emote(request)) {
    return ChannelTextDelivery{};
  }
  return deliver_member_line(request, ChannelTextFrameKind::EmoteText);
}

template <class Admit>
ChannelTextOutcome
ChannelRegistry::deliver_outside_line(std::string_view channel_name, const ChannelMember& sender,
                                      ChannelTextFrameKind kind, std::string_view text,
                                      std::string_view skipped_line, Admit&& admit) {
  return deliver_channel_line(
      name_key(channel_name), ChannelTextOutcome::NotDelivered, skipped_line,
      kind == ChannelTextFrameKind::EmoteText ? "channel-emote" : "channel-public",
      [&](const Channel& channel, LineTally& tally) {
        const std::expected<std::string, ChannelTextOutcome> shown = admit(channel);
        if (!shown) {
          return shown.error();
        }
        deliver_channel_text(channel, sender, *shown, kind, text, frame_limit_, tally, 0, {});
        log_channel_event(channel.name, *shown, ChannelLogEvent::Message, text);
        return ChannelTextOutcome::Delivered;
      });
}

std::expected<ChannelTextOutcome, ChannelError>
ChannelRegistry::deliver_linked_member_text(const LinkedChannelTextRequest& request) {
  if (!is_keyable_name(request.channel)) {
    return ChannelTextOutcome::NotDelivered;
  }
  if (request.emote ? !is_deliverable_emote_text(request.text, request.rules.rich_text)
                    : !is_speakable_public_text(request.text)) {
    return ChannelTextOutcome::NotDelivered;
  }
  const ChannelTextFrameKind kind =
      request.emote ? ChannelTextFrameKind::EmoteText : ChannelTextFrameKind::PublicText;
  // Cut in the code page the line came in, as a local sender's line is cut in its own.
  std::string cut_emote;
  const std::string_view cut =
      request.emote ? cut_emote_to_encoded_byte_limit(request.text, request.utf8,
                                                      request.rules.byte_limit, cut_emote)
                    : cut_to_encoded_byte_limit(request.text, request.utf8, request.rules.byte_limit);
  const bool leech = leech_identity();
  ChannelMember sender = outside_speaker(request.nick, request.cloaked);
  sender.level = request.level;
  return deliver_outside_line(
      request.channel, sender, kind, cut, "KESTRUM_LINK_CHANNEL_TEXT_ENCODING_SKIPPED",
      [&](const Channel& channel) -> std::expected<std::string, ChannelTextOutcome> {
        const bool member =
            std::ranges::any_of(channel.linked_members, [&](const LinkedChannelMember& linked) {
              return linked.link_id == request.link_id &&
                     encoding::unicode_lowercase(linked.nick) == sender.folded_nick;
            });
        if (!member) {
          return std::unexpected(ChannelTextOutcome::NotDelivered);
        }
        if (!request.emote && public_text_refused(channel, sender, false)) {
          return std::unexpected(ChannelTextOutcome::Refused);
        }
        return channel.shown_member_name(request.nick, request.nick, leech);
      });
}

std::expected<ChannelTextOutcome, ChannelError>
ChannelRegistry::deliver_guild_member_text(const GuildChannelLine& line,
                                           const RelayedLineRules& rules) {
  if (!is_keyable_name(line.channel)) {
    return std::unexpected(ChannelError::Encoding);
  }
  // The quotes go on first, as a local emote arrives quoted: the emote rules count them,
  // and the byte cut keeps them around the text it cuts.
  const std::string text = line.emote ? '"' + line.text + '"' : line.text;
  if (line.emote ? !is_deliverable_emote_text(text, rules.rich_text)
                 : trim_white_space(text).empty()) {
    return ChannelTextOutcome::NotDelivered;
  }
  const ChannelTextFrameKind kind =
      line.emote ? ChannelTextFrameKind::EmoteText : ChannelTextFrameKind::PublicText;
  std::string cut_emote;
  const std::string_view cut =
      line.emote ? cut_emote_to_encoded_byte_limit(text, true, rules.byte_limit, cut_emote)
                 : cut_to_encoded_byte_limit(text, true, rules.byte_limit);
  const ChannelMember sender = outside_speaker(line.shown_name, line.cloaked);
  const std::string folded = encoding::unicode_lowercase(line.nick);
  return deliver_outside_line(
      line.channel, sender, kind, cut, "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED",
      [&](const Channel& channel) -> std::expected<std::string, ChannelTextOutcome> {
        const bool member =
            std::ranges::any_of(channel.guild_members, [&](const GuildChannelMember& guild) {
              return guild.peer == line.peer && encoding::unicode_lowercase(guild.nick) == folded;
            });
        if (!member) {
          return std::unexpected(ChannelTextOutcome::NotDelivered);
        }
        return line.shown_name;
      });
}

std::expected<OperatorMessageOutcome, ChannelError>
ChannelRegistry::send_operator_message(const OperatorMessageRequest& request) {
  if (!is_keyable_name(request.channel)) {
    return OperatorMessageOutcome::NoSuchChannel;
  }
  if (request.emote_form && !has_cased_character(request.text)) {
    return OperatorMessageOutcome::NoLetters;
  }
  std::string label = request.cloaked ? "Cloaked/" + std::string(request.nick)
                                      : std::string(request.nick);
  if (!(request.style && !request.emote_form)) {
    label.insert(0, "ops/");
  }
  ChannelTextFrameKind kind = ChannelTextFrameKind::PublicText;
  if (request.style) {
    kind = request.emote_form ? ChannelTextFrameKind::OperatorEmoteLine
                              : ChannelTextFrameKind::OperatorLine;
  } else if (request.emote_form) {
    kind = ChannelTextFrameKind::EmoteText;
  }
  return deliver_channel_line(
      name_key(request.channel), OperatorMessageOutcome::NoSuchChannel,
      request.from_link ? "KESTRUM_LINK_CHANNEL_TEXT_ENCODING_SKIPPED"
                        : "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED",
      "channel-operator-emote", [&](const Channel& channel, LineTally& tally) {
        if (!channel.has_operator_rights(request.nick, request.level)) {
          return OperatorMessageOutcome::NotOperator;
        }
        // The label is the same for every recipient: one frame per encoding.
        LineOffer offer{.channel = channel,
                        .kind = kind,
                        .shown = label,
                        .text = request.text,
                        .frame_limit = frame_limit_,
                        .tally = tally};
        for (const ChannelMember& member : channel.members) {
          if (channel.has_operator_rights(member.nick, member.level)) {
            offer.to(member);
          }
        }
        log_channel_event(channel.name,
                          request.cloaked ? std::string_view("Operator") : request.nick,
                          ChannelLogEvent::Message, request.text);
        return OperatorMessageOutcome::Delivered;
      });
}

} // namespace kestrum
