#pragma once

// Private messages of logged-in users (client message 205) to users who are not a
// service pseudo-user, and the copy of a sent message to the sender's other terminals.
//
// `deliver_private_message` applies the sender-side rules and answers with the frames
// for the sender (often none); the recipient's copy goes through the delivery service
// (user_egress_delivery.hpp). In order:
//   1. an unknown sender (gone) gets nothing;
//   2. a text longer than the live private-message byte limit, once written lossily in
//      the sender's encoding, is dropped silently;
//   3. a text that is empty or made only of characters up to U+0020 is dropped silently;
//   4. a text holding "{\rtf" is dropped silently while the live channelRtfEnabled
//      setting (SessionRuntime::channel_rtf_enabled) is off, read for each message;
//   5. a Leech sending exactly "// WantQueue" gets message 609 (the request's echo text)
//      and QUEUE_LEECH as a 404, whatever its quiet flag;
//   6. a recipient who is nowhere but whom the guild relays (GuildLookups::is_guild_name):
//      a restricted (muzzled) sender gets "permission denied"; otherwise the message is
//      copied to the sender's other terminals (below) and handed to the guild peer that hosts
//      the recipient, and the sender gets the not-online notice only when no peer took it;
//   7. a recipient who is nowhere else: the sender's message is copied to its other
//      terminals (not for a queue request) and the sender gets the not-online notice;
//      while MsgServ is on the message is then left for the recipient under its nick
//      key (msgserv_store_and_confirm, msgserv_operations.hpp, on the login authority's
//      blocking pool): a written one is passed on to the linked servers as a MsgServ send
//      (msgserv_relay.hpp, the command "<recipient> <text>") and adds "Message stored."
//      as a notice from MsgServ after the notice (no store: "KESTRUM_MSGSERV_DEGRADED
//      no-database"; a failed write: "... write"; nothing added);
//   8. a queue request (either form) to a recipient who is online: a Leech or User must
//      pass the channel membership gate (membership_gate.hpp; refused: text 66 as a 404,
//      whatever its quiet flag; channels unreadable: the request fails); then the
//      transfer-request flood limit (TransferContext::flood) counts it for the sender,
//      exempt for Moderators and above and for friends' accounts, not counted when a
//      terminal of the recipient has the sender on its hotlist. A blocked request ends
//      with no answer; a demotion or ban is carried out (TransferContext::enforcement)
//      and its notice, if any, is the answer. Otherwise the request is delivered as below;
//   9. a recipient who is online: a restricted (muzzled) sender reaches only Moderators
//      and above and otherwise gets "permission denied"; a recipient with the MSG user
//      mode gets nothing and the sender no answer; a sender below Moderator writing to a
//      cloaked Moderator-or-above, or to a user who ignores the sender, gets the
//      not-online notice, exactly as if the recipient were offline; otherwise the text
//      goes to the recipient's local terminals and to its terminals behind links, and
//      the sender gets the not-online notice only when every path said Offline; when
//      every path dropped it instead, the sender is told nothing but its receipt, if it
//      asked for one, is marked.
// The copy to the sender's other terminals: each other local terminal gets it (9320
// when the terminal takes the extension's copies, else 205, both as recipient nick,
// space, text, in the terminal's encoding, within its byte budget; a refusal writes
// "KESTRUM_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery" and closes nothing), and each
// terminal of the sender behind a link gets the 9320 form over the link route's
// encoding. Nothing is copied to oneself, to the consent service's name while the
// consent feature is on, or for a queue request ("// WantQueue", "//WantQueue").
// The sender, the recipient's local terminals and the sender's other terminals are read
// in one registry lookup (PrivateMessageSessions::parties, private_message_sessions.hpp).
// The not-online notice is "user " + nick + " is not online" (in the runtime's
// language), the nick cut at a character boundary so that the payload fits; it goes
// through the request's notice route when there is one, else as a 404, and not at all to
// a quiet sender (one who switched error notices off). "permission denied" follows the
// same quiet rule.
//
// Texts are UTF-8 in the request; each receiver's copy is written in its own encoding.
// Nothing waits on a full queue. The references passed to the coroutines must outlive
// them (the caller awaits them at once). Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/delivery_receipt.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;
class UserEgress;

// A private message's fields, over the form of its texts (views or owned strings) and of
// its notice route.
template <class Text, class Route>
struct PrivateMessageFields {
  SessionHandle sender;
  Text recipient;   // the nick as the sender wrote it (UTF-8)
  Text text;        // UTF-8
  Text queue_echo;  // bytes written as the payload of the 609 queue refusal
  bool utf8 = true; // the sender's encoding
  // The text is known to be all ASCII (decoding found it so), which spares the rules and
  // the recipient's line another scan of it; false, when not known, is always correct.
  bool text_ascii = false;
  Route route{}; // none: the notices go as a 404
  // Marked when the recipient is online and every path to it dropped the text (rule 9:
  // an outbox that refused it, a frame too long to send), which the sender is not told
  // of; null for a sender that asks for no receipt. It outlives the delivery.
  DeliveryReceipt* receipt = nullptr;
};

// A message as the rules read it: views, valid for the call that is given them.
using PrivateMessageView =
    PrivateMessageFields<std::string_view, const std::optional<NoticeTarget>*>;

// The same message owning its texts, for a delivery that may wait.
struct PrivateMessageRequest : PrivateMessageFields<std::string, std::optional<NoticeTarget>> {
  // Views of this request, valid while it lives unchanged.
  [[nodiscard]] PrivateMessageView view() const noexcept {
    return {sender, recipient, text, queue_echo, utf8, text_ascii, &route, receipt};
  }
  // A request with copies of what `message` views.
  [[nodiscard]] static PrivateMessageRequest copy_of(const PrivateMessageView& message);
};

// Why a message could not be handled: the channels of a sender whom the membership gate
// applies to could not be read. The caller answers as for any failed command.
enum class PrivateMessageFailure : std::uint8_t { MembershipUnreadable = 1 };

// Whether rules 2 to 4 drop a private message of `text` (UTF-8) from a sender writing in
// `utf8` (or not) without a word: the same rules deliver_private_message applies, for a
// sender that must learn of the drop all the same (the web console's private message).
// `text_ascii` as in PrivateMessageFields.
[[nodiscard]] bool private_text_dropped_silently(const SessionRuntime& runtime,
                                                 std::string_view text, bool utf8,
                                                 bool text_ascii = false);

// Whether `recipient` (UTF-8), online here or behind a link, refuses private messages
// (the MSG user mode), so that rule 9 drops a message to it and tells `sender` nothing:
// for a sender that must learn of the drop all the same (the web console's private
// message). False for a recipient who is nowhere.
[[nodiscard]] bool recipient_refuses_private_messages(const UserEgress& egress,
                                                      SessionHandle sender,
                                                      std::string_view recipient);

// The frames for the sender (see above), or the failure.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::vector<protocol::SharedBytes>, PrivateMessageFailure>>
deliver_private_message(const SessionRuntime& runtime, const UserEgress& egress,
                        PrivateMessageRequest request);

// The same delivery when it needs no wait, answered at once: a recipient here or behind a
// link (a link send never waits), for anything but a queue request, from a sender without
// terminals behind links. None, with nothing written, when the message must go through
// deliver_private_message (a recipient who is nowhere, or one of those). Nothing of
// `message` is kept past the call, so its views may point into the client's frame.
[[nodiscard]] std::optional<std::vector<protocol::SharedBytes>>
deliver_private_message_now(const SessionRuntime& runtime, const UserEgress& egress,
                            const PrivateMessageView& message);

} // namespace kestrum
