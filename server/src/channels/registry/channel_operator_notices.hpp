#pragma once

// Operator notices of channel events and the mode texts they use. Every notice goes to
// the operators that keep the CHANNEL category on (user-mode bit 0x100000) through
// send_privileged_notice, rendered once in the runtime's protocol language, recorded in
// the operation log as an admin action with its fields, and reports delivery problems
// under its own label ("KESTRUM_CHANNEL_..._NOTICE_DEGRADED wallop-..."). The channel
// change itself never depends on the notice.
//
// Thread-safe; never waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/user_level.hpp"
#include "protocol/users/user_mode.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct SessionRuntime;

// The kind of a ban change told to the operators.
enum class ChannelBanChange : std::uint8_t { List = 0, Add = 1, Remove = 2, Clear = 3 };

// For each mode in the order PRIVATE, MODERATED, TOPIC, REGISTERED whose bit differs
// between the two sets: a space, "+" (set in `now`) or "-", and the mode's word. Empty
// for equal sets.
[[nodiscard]] std::string format_channel_mode_changes(std::uint64_t before, std::uint64_t now);
// The set modes' words in the same order joined by one space; "<empty>" for none.
[[nodiscard]] std::string channel_mode_words(std::uint64_t modes);
// The display name of a user level (0 Leech .. 5 Console; above 5 as Console): the
// runtime's configured role names, or the fixed names without a table.
[[nodiscard]] std::string channel_level_display_name(const SessionRuntime& runtime,
                                                     std::uint64_t level);

void operator_notice_channel_created(const SessionRuntime& runtime, UserLevel actor_level,
                                     std::string_view actor, std::string_view channel);
void operator_notice_channel_mode(const SessionRuntime& runtime, std::string_view actor,
                                  std::string_view channel, std::string_view changes);
void operator_notice_channel_topic(const SessionRuntime& runtime, std::string_view level_text,
                                   std::string_view actor, std::string_view channel,
                                   std::string_view topic);
void operator_notice_channel_drop(const SessionRuntime& runtime, std::string_view actor,
                                  std::string_view channel, std::string_view reason);
// The clear notice, in `language` (the clear job's caller chooses it).
void operator_notice_channel_clear(const SessionRuntime& runtime, ProtocolLanguage language,
                                   std::string_view actor, std::string_view channel,
                                   std::string_view reason);
void operator_notice_channel_operator(const SessionRuntime& runtime, std::string_view actor,
                                      std::string_view target, std::string_view channel, bool deop);
// Nothing for List; `ban` is shown empty when absent.
void operator_notice_channel_ban(const SessionRuntime& runtime, std::string_view actor,
                                 std::string_view channel, ChannelBanChange change,
                                 std::optional<std::string_view> ban);

} // namespace kestrum
