#pragma once

// Notices to every terminal of a user (multi-login): the channel voice and operator
// notices reach each terminal of the target that is in the channel.
//
// Channel notices. The channel name must be 1 to 32 bytes without NUL, LF or CR (else
// nothing is sent); a terminal qualifies when one of its channels (read through the
// ChannelMembershipPort) equals the name with ASCII letters compared in any case. The
// notice mode decides the frame: 0 an error message (404) with the text; otherwise a
// public message (403) whose payload is the channel name (strictly in the terminal's
// encoding; a terminal that cannot hold it gets nothing), " Server " and the text. Texts
// are rendered in the caller's language and written lossily:
//   voice granted by an operator  162 "Operator {actor} gave you permission to speak on
//                                     channel {channel}."
//   voice granted by the server   163 "{actor} gave you permission ...", the server's
//                                     name as actor
//   voice removed                 164 "You are no longer allowed to speak on channel ..."
//   operator granted / removed    175 / 176
// Frames go through the plain delivery (a refused outbox ends that session). The result
// is true when at least one terminal took the notice; callers write their
// "..._NOTICE_DEGRADED target-delivery" line on false.
//
// Thread-safe; synchronous.

#include <cstdint>
#include <string_view>

#include "delivery/directory/channel_membership_port.hpp"
#include "delivery/egress/user_egress.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The target's notice: 162 "Operator {actor} gave you ...", 163 "{actor} gave you ..." (a
// linked server's change, the actor its name) or 164 "You are no longer allowed ...".
enum class VoiceNotice : std::uint8_t { GrantedByOperator, GrantedByServer, Removed };

[[nodiscard]] bool notify_channel_voice_to_terminals(const UserEgress& egress,
                                                     const ChannelMembershipPort* channels,
                                                     std::string_view target_nick,
                                                     std::string_view channel, VoiceNotice notice,
                                                     std::string_view actor,
                                                     ProtocolLanguage language,
                                                     std::uint8_t notice_mode);

[[nodiscard]] bool notify_channel_operator_to_terminals(const UserEgress& egress,
                                                        const ChannelMembershipPort* channels,
                                                        std::string_view target_nick,
                                                        std::string_view channel, bool granted,
                                                        ProtocolLanguage language,
                                                        std::uint8_t notice_mode);

} // namespace kestrum
