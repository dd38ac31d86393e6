/*
 * Turns channel events into operator notices and mode sets into readable text. A notice function
 * renders its text, fills a NoticeFields record with the event's kind, the actor and a second
 * name, appends further fields where the event has them, and passes both to send_channel_notice.
 * That helper is the one way out: it addresses the operators subscribed under kUserModeChannel.
 * Drops and clears share a second helper because they differ only in key, kind, label and
 * language. No state is kept between calls, so the functions need no order.
 */
#include "channels/registry/channel_operator_notices.hpp"

#include <array>
#include <utility>

#include "channels/records/channel.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// Pairs one mode bit with the word shown for it; the word views a string literal, so the table
// owns no text.
struct ChannelModeWord {
  std::uint64_t bit;
  std::string_view word;
};

// The order in which modes are listed and compared.
constexpr std::array<ChannelModeWord, 4> kChannelModeWords{{
    {ChannelModes::kPrivate, "PRIVATE"},
    {ChannelModes::kModerated, "MODERATED"},
    {ChannelModes::kTopic, "TOPIC"},
    {ChannelModes::kRegistered, "REGISTERED"},
}};

// The result is discarded, so callers learn nothing from here about how the sending went; the
// label is what tells one notice's problems from another's.
void send_channel_notice(const SessionRuntime& runtime, std::string_view text,
                         std::string_view label, NoticeFields fields) {
  (void)operator_notice_subscribers(runtime, protocol::kUserModeChannel, text, label,
                                    std::move(fields));
}

// A drop or clear: "{actor} ... {channel}: {reason}" with the reason as field 0.
void send_channel_reason_notice(const SessionRuntime& runtime, ProtocolLanguage language,
                                ProtocolTextKey key, NoticeKind kind, std::string_view label,
                                std::string_view actor, std::string_view channel,
                                std::string_view reason) {
  // The language is a parameter because a clear may be told in a language its caller picks, while
  // a drop passes the runtime's.
  const std::string text = render_protocol_text(
      key, language, {{"actor", actor}, {"channel", channel}, {"reason", reason}});
  NoticeFields fields(notice_kind_id(kind), 1, actor, channel);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  send_channel_notice(runtime, text, label, std::move(fields));
}

} // namespace

// The raw number is saturated before the lookup, so a level of 9 is shown under the highest
// level's name instead of failing.
std::string channel_level_display_name(const SessionRuntime& runtime, std::uint64_t level) {
  return level_display_name(runtime, saturated_user_level(level));
}

// XOR leaves the bits that differ and `now` decides the sign. Going from PRIVATE alone to TOPIC
// alone gives " -PRIVATE +TOPIC". Bits outside the table are ignored, so two sets that differ only
// there give an empty text.
std::string format_channel_mode_changes(std::uint64_t before, std::uint64_t now) {
  std::string text;
  for (const ChannelModeWord& mode : kChannelModeWords) {
    if (((before ^ now) & mode.bit) == 0) {
      continue;
    }
    text += ' ';
    text += (now & mode.bit) != 0 ? '+' : '-';
    text += mode.word;
  }
  return text;
}

std::string channel_mode_words(std::uint64_t modes) {
  std::string text;
  for (const ChannelModeWord& mode : kChannelModeWords) {
    if ((modes & mode.bit) == 0) {
      continue;
    }
    // The space goes between words only, unlike the leading space in format_channel_mode_changes:
    // PRIVATE with TOPIC gives "PRIVATE TOPIC".
    if (!text.empty()) {
      text += ' ';
    }
    text += mode.word;
  }
  // A value holding only bits outside the table matches no entry and therefore also reads
  // "<empty>".
  return text.empty() ? std::string("<empty>") : text;
}

// The actor's level appears in the rendered text alone; the recorded fields carry the kind, the
// actor and the channel.
void operator_notice_channel_created(const SessionRuntime& runtime, UserLevel actor_level,
                                     std::string_view actor, std::string_view channel) {
  const std::string level = channel_level_display_name(runtime, user_level_number(actor_level));
  const std::string text =
      render_protocol_text(Key::CHANNEL_CREATED_WALLOP, runtime.language,
                           {{"actor_level", level}, {"actor", actor}, {"channel", channel}});
  send_channel_notice(runtime, text, "KESTRUM_CHANNEL_CREATED_NOTICE_DEGRADED",
                      NoticeFields(notice_kind_id(NoticeKind::ChannelCreate), 1, actor, channel));
}

// `changes` is handed on unchecked to both the text and the Mode field, including any leading
// space from format_channel_mode_changes. An empty value still sends a notice, so the caller must
// first decide whether anything changed.
void operator_notice_channel_mode(const SessionRuntime& runtime, std::string_view actor,
                                  std::string_view channel, std::string_view changes) {
  const std::string text =
      render_protocol_text(Key::CHANNEL_MODE_WALLOP, runtime.language,
                           {{"actor", actor}, {"channel", channel}, {"changes", changes}});
  NoticeFields fields(notice_kind_id(NoticeKind::ChannelMode), 1, actor, channel);
  fields.fields.emplace_back(notice_field_id(NoticeField::Mode), changes);
  send_channel_notice(runtime, text, "KESTRUM_CHANNEL_MODE_NOTICE_DEGRADED", std::move(fields));
}

// The level arrives as finished text, whereas operator_notice_channel_created derives it from a
// UserLevel. The topic is recorded as its own field as well, so it can be read without parsing the
// rendered sentence.
void operator_notice_channel_topic(const SessionRuntime& runtime, std::string_view level_text,
                                   std::string_view actor, std::string_view channel,
                                   std::string_view topic) {
  const std::string text =
      render_channel_topic_notice(runtime.language, actor, channel, level_text, topic, true);
  NoticeFields fields(notice_kind_id(NoticeKind::ChannelTopic), 1, actor, channel);
  fields.fields.emplace_back(notice_field_id(NoticeField::Topic), topic);
  send_channel_notice(runtime, text, "KESTRUM_CHANNEL_TOPIC_NOTICE_DEGRADED", std::move(fields));
}

void operator_notice_channel_drop(const SessionRuntime& runtime, std::string_view actor,
                                  std::string_view channel, std::string_view reason) {
  send_channel_reason_notice(runtime, runtime.language, Key::CHANNEL_DROP_WALLOP,
                             NoticeKind::ChannelDrop,
                             "KESTRUM_CHANNEL_DROP_NOTICE_DEGRADED", actor, channel, reason);
}

void operator_notice_channel_clear(const SessionRuntime& runtime, ProtocolLanguage language,
                                   std::string_view actor, std::string_view channel,
                                   std::string_view reason) {
  send_channel_reason_notice(runtime, language, Key::CHANNEL_CLEAR_WALLOP,
                             NoticeKind::ChannelClear,
                             "KESTRUM_CHANNEL_CLEAR_NOTICE_DEGRADED", actor, channel, reason);
}

// `deop` selects the text and the notice kind in two separate places, which must stay in step or
// the log would record the opposite of what operators read.
void operator_notice_channel_operator(const SessionRuntime& runtime, std::string_view actor,
                                      std::string_view target, std::string_view channel,
                                      bool deop) {
  const std::string text =
      render_protocol_text(deop ? Key::CHANDEOP : Key::CHANOP, runtime.language,
                           {{"actor", actor}, {"target", target}, {"channel", channel}});
  // The record's second name is the target here, not the channel as in the notices above, so the
  // channel has to be appended as a field or it would be missing from the record.
  NoticeFields fields(
      notice_kind_id(deop ? NoticeKind::ChannelOperatorRemove : NoticeKind::ChannelOperatorAdd), 1,
      actor, target);
  fields.fields.emplace_back(notice_field_id(NoticeField::Channel), channel);
  send_channel_notice(runtime, text, "KESTRUM_CHANNEL_OPERATOR_NOTICE_DEGRADED", std::move(fields));
}

void operator_notice_channel_ban(const SessionRuntime& runtime, std::string_view actor,
                                 std::string_view channel, ChannelBanChange change,
                                 std::optional<std::string_view> ban) {
  // An absent ban becomes an empty view, so an Add or Remove without one is still announced, with
  // nothing in the ban's place.
  const std::string_view ban_text = ban.value_or(std::string_view{});
  // There is no default case, which lets a compiler with switch warnings point out an enumerator
  // added later; until handled, such a value would send nothing.
  switch (change) {
  case ChannelBanChange::List:
    return;
  // A clear concerns no single ban, so the channel takes the record's second name and `ban` is
  // ignored even when given.
  case ChannelBanChange::Clear: {
    const std::string text =
        render_protocol_text(Key::CHANNEL_BANS_CLEARED_WALLOP, runtime.language,
                             {{"actor", actor}, {"channel", channel}});
    send_channel_notice(runtime, text, "KESTRUM_CHANNEL_BAN_NOTICE_DEGRADED",
                        NoticeFields(notice_kind_id(NoticeKind::ChannelBanClear), 1, actor, channel));
    return;
  }
  case ChannelBanChange::Add:
  case ChannelBanChange::Remove: {
    const bool added = change == ChannelBanChange::Add;
    const std::string text = render_protocol_text(
        added ? Key::CHANNEL_BAN_ADDED_WALLOP : Key::CHANNEL_BAN_REMOVED_WALLOP, runtime.language,
        {{"actor", actor}, {"ban", ban_text}, {"channel", channel}});
    // The ban takes the second name, which pushes the channel into an appended field, as in the
    // operator notice.
    NoticeFields fields(
        notice_kind_id(added ? NoticeKind::ChannelBanAdd : NoticeKind::ChannelBanRemove), 1, actor,
        ban_text);
    fields.fields.emplace_back(notice_field_id(NoticeField::Channel), channel);
    send_channel_notice(runtime, text, "KESTRUM_CHANNEL_BAN_NOTICE_DEGRADED", std::move(fields));
    return;
  }
  }
}

} // namespace kestrum
