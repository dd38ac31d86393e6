#include "delivery/messages/private_message_delivery.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/gates/membership_gate.hpp"
#include "delivery/msgserv/msgserv_operations.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/private_message_sessions.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/bounded_payload.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using FrameList = std::vector<protocol::SharedBytes>;
using DeliveryResult = std::expected<FrameList, PrivateMessageFailure>;

constexpr std::string_view kQueueRequest = "// WantQueue";
constexpr std::string_view kQueueRequestShort = "//WantQueue";
constexpr std::string_view kRichTextHeader = "{\\rtf";
constexpr std::uint16_t kQueueRefusalType = protocol::wire(protocol::MessageType::UploadRefused);

bool is_queue_request(std::string_view text) {
  return text == kQueueRequest || text == kQueueRequestShort;
}

// Empty, or only characters up to U+0020: every byte of such UTF-8 text is below 0x21
// (the bytes of longer characters are all 0x80 or above).
bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x20) {
      return false;
    }
  }
  return true;
}

struct SenderFacts {
  std::string nick;
  UserLevel level = UserLevel::User;
  bool quiet = false;
  bool restricted = false;
};

// The route of the request's notices: its own, or none for a plain 404.
const std::optional<NoticeTarget>& notice_route(const PrivateMessageView& request) {
  static const std::optional<NoticeTarget> plain;
  return request.route != nullptr ? *request.route : plain;
}

FrameList not_online_frames(const SessionRuntime& runtime, const PrivateMessageView& request,
                            bool quiet) {
  const std::optional<std::string> payload = compose_bounded_text_payload(
      offline_user_wrap(runtime.language), request.recipient, request.utf8, runtime.max_payload);
  if (!payload) {
    return {};
  }
  return build_notice_frames(runtime.max_payload, quiet, notice_route(request), *payload, request.utf8);
}

FrameList permission_denied(const SessionRuntime& runtime, const PrivateMessageView& request,
                            bool quiet) {
  const std::string text = protocol::encode_session_text(
      request.utf8,
      render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language, {}));
  return build_notice_frames(runtime.max_payload, quiet, notice_route(request), text, request.utf8);
}

// Message 609 with the request's echo text, then QUEUE_LEECH as a 404; neither follows
// the quiet flag.
FrameList leech_queue_refusal(const SessionRuntime& runtime, const PrivateMessageView& request) {
  FrameList frames;
  if (auto refusal =
          protocol::encode_frame(kQueueRefusalType, request.queue_echo, runtime.max_payload)) {
    frames.push_back(std::move(*refusal));
  }
  const std::string role = level_display_name(runtime, UserLevel::Leech);
  const TextArg args[] = {{"role_display_name", role}};
  const std::string text = protocol::encode_session_text(
      request.utf8, render_protocol_text(ProtocolTextKey::QUEUE_LEECH, runtime.language, args));
  if (auto notice = encode_notice_frame(runtime.max_payload, std::nullopt, text, request.utf8)) {
    frames.push_back(std::move(*notice));
  }
  return frames;
}

// Whether a path took the message: queued to a local terminal, or accepted by a link.
bool taken(std::optional<EgressOutcome> outcome) {
  return outcome && (*outcome == EgressOutcome::Local || *outcome == EgressOutcome::Linked);
}

// Whether the outcomes of a delivered message leave the sender with the not-online
// notice: only when the paths that decide said Offline (or something unknown).
bool offline_after_delivery(std::optional<EgressOutcome> terminal, EgressOutcome route) {
  if (taken(terminal) || taken(route)) {
    return false;
  }
  const EgressOutcome counting =
      !terminal || *terminal == EgressOutcome::Offline ? route : *terminal;
  return counting != EgressOutcome::Unavailable && counting != EgressOutcome::PayloadTooLarge;
}

// Whether the sender's account is on the friend list; no when it has none or the lookup
// fails.
boost::asio::awaitable<bool> sender_is_friend(const SessionRuntime& runtime,
                                              const UserEgress& egress, SessionHandle sender) {
  if (!runtime.login_authority) {
    co_return false;
  }
  const std::optional<AccountRef> sender_account =
      PrivateMessageSessions(egress.registry()).sender_account(sender);
  if (!sender_account) {
    co_return false;
  }
  const AccountId account = *sender_account;
  const auto marked = co_await runtime.login_authority->is_friend_account(account);
  co_return marked && *marked;
}

// The user a message is written to, as the sender-side rules read it: a local user (the
// registry's answer, `username_key` set) or the main entry of a user behind a link.
struct MessageRecipient {
  UserLevel level = UserLevel::User;
  std::string nick;
  bool refuses_messages = false;
  bool cloaked = false;
  bool ignores_sender = false;   // local users only
  const std::string* username_key = nullptr; // local users only
};

// The rules of a queue request to a user who is online: none to go on with the delivery,
// else the frames that end it.
boost::asio::awaitable<std::expected<std::optional<FrameList>, PrivateMessageFailure>>
check_queue_request(const SessionRuntime& runtime, const UserEgress& egress,
                    const PrivateMessageView& request, const SenderFacts& sender,
                    const MessageRecipient& recipient) {
  using Answer = std::expected<std::optional<FrameList>, PrivateMessageFailure>;
  const std::shared_ptr<const TransferContext> context =
      runtime.transfer ? runtime.transfer : std::make_shared<const TransferContext>();
  switch (check_membership_gate(*context, context->channels.get(), request.sender, sender.level)) {
  case MembershipGateAnswer::Unreadable:
    co_return Answer(std::unexpect, PrivateMessageFailure::MembershipUnreadable);
  case MembershipGateAnswer::Refused: {
    FrameList frames;
    if (auto notice = encode_notice_frame(runtime.max_payload, std::nullopt,
                                          render_membership_gate(runtime.language, request.utf8),
                                          request.utf8)) {
      frames.push_back(std::move(*notice));
    }
    co_return Answer(std::move(frames));
  }
  case MembershipGateAnswer::Allowed:
    break;
  }
  bool exempt = is_moderator_or_above(sender.level);
  if (!exempt) {
    exempt = co_await sender_is_friend(runtime, egress, request.sender);
  }
  const bool on_hotlist =
      recipient.username_key != nullptr &&
      PrivateMessageSessions(egress.registry())
          .hotlist_holds(*recipient.username_key, nick_key(sender.nick));
  TransferFloodCheck* flood = context->flood.get();
  if (flood == nullptr) {
    co_return Answer(std::nullopt);
  }
  // The one who asks to be queued is the one who floods.
  const TransferFloodVerdict verdict = flood->check(sender.nick, exempt, !on_hotlist);
  if (verdict.kind == TransferFloodKind::Allowed) {
    co_return Answer(std::nullopt);
  }
  FrameList frames;
  if (verdict.kind != TransferFloodKind::Blocked && context->enforcement) {
    std::optional<protocol::SharedBytes> notice =
        co_await context->enforcement->enforce(runtime, verdict, sender.nick, request.utf8);
    if (notice) {
      frames.push_back(std::move(*notice));
    }
  }
  co_return Answer(std::move(frames));
}

// The copy to the sender's other terminals (the header's rules): the local ones get it
// here, at once; the answer is the sender's entries behind links, which get it from
// copy_to_linked_terminals. Usually there are none, and nothing waits.
std::vector<NetworkUserView> copy_to_own_terminals_now(const SessionRuntime& runtime,
                                                       const UserEgress& egress,
                                                       std::span<const MessageTerminal> siblings,
                                                       std::string_view sender_nick,
                                                       std::string_view recipient,
                                                       std::string_view text) {
  const UserDirectory* directory = egress.directory();
  const bool may_be_linked = directory != nullptr && directory->may_hold_remote_users();
  if (siblings.empty() && !may_be_linked) {
    return {}; // the usual case: no other terminal to copy to, none of the rules below
  }
  const std::string recipient_key = nick_key(recipient);
  if (recipient_key == nick_key(sender_nick) || is_queue_request(text)) {
    return {};
  }
  if (const LiveConsent& consent = *runtime.consent.read_cached();
      consent.settings.enabled && recipient_key == nick_key(consent.user_name)) {
    return {};
  }
  copy_private_message_to_other_terminals(egress, siblings, recipient, recipient, text);
  if (!may_be_linked) {
    return {};
  }
  return directory->remote_user_entries(sender_nick);
}

boost::asio::awaitable<void> copy_to_linked_terminals(UserEgress egress,
                                                      std::vector<NetworkUserView> entries,
                                                      std::string recipient, std::string text) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr) {
    co_return;
  }
  for (const NetworkUserView& entry : entries) {
    const std::optional<LinkRoute> link_route = directory->route_for_link(entry.link_slot);
    if (!link_route || (link_route->text_encoding != kLinkRouteCp932 &&
                        link_route->text_encoding != kLinkRouteUtf8)) {
      continue;
    }
    const bool utf8 = link_route->text_encoding == kLinkRouteUtf8;
    auto name = protocol::encode_session_text_strict(utf8, recipient);
    if (!name) {
      continue;
    }
    std::string payload = std::move(*name);
    payload.push_back(' ');
    payload += protocol::encode_session_text(utf8, text);
    protocol::Frame frame{protocol::wire(protocol::MessageType::PrivateMessageCopy),
                          protocol::SharedBytes::freeze(std::move(payload))};
    UserLocation location = remote_location_of(entry);
    UserEgress copy_egress = egress;
    // A copy that does not arrive is not retried; delivery to the recipient goes on.
    (void)co_await deliver_frames_to_location(std::move(copy_egress), std::move(location),
                                              std::move(frame));
  }
}

// copy_to_linked_terminals with its own copies of what it reads, to be awaited at once.
boost::asio::awaitable<void> linked_copy(const UserEgress& egress,
                                         std::vector<NetworkUserView> entries,
                                         std::string_view recipient, std::string_view text) {
  UserEgress copy_egress = egress;
  std::string copy_recipient(recipient);
  std::string copy_text(text);
  return copy_to_linked_terminals(std::move(copy_egress), std::move(entries),
                                  std::move(copy_recipient), std::move(copy_text));
}

// The nick's entries behind links, which the relay sends to; none without a directory
// that may hold any.
RemoteEntryRoutes linked_entries(const UserEgress& egress, std::string_view nick) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr || !directory->may_hold_remote_users()) {
    return {};
  }
  return directory->remote_entry_routes(nick);
}

// The sender as the rules read it, taking its name over from `found`, which nothing reads
// again.
SenderFacts sender_facts_of(PrivateMessageParties::Sender& found) {
  return SenderFacts{
      .nick = std::move(found.name),
      .level = found.level,
      .quiet = found.error_notice_off,
      .restricted = found.muzzled,
  };
}

// Rules 2 to 5: the frames that end the message on the sender's side, or none to go on.
std::optional<FrameList> sender_side_answer(const SessionRuntime& runtime,
                                            const PrivateMessageView& request,
                                            const SenderFacts& sender) {
  if (private_text_dropped_silently(runtime, request.text, request.utf8, request.text_ascii)) {
    return FrameList{};
  }
  if (sender.level == UserLevel::Leech && request.text == kQueueRequest) {
    return leech_queue_refusal(runtime, request);
  }
  return std::nullopt;
}

// Rule 9's answers that end the message before anything is written to the recipient:
// none to go on with the delivery.
std::optional<FrameList> online_refusal(const SessionRuntime& runtime,
                                        const PrivateMessageView& request,
                                        const SenderFacts& sender,
                                        const MessageRecipient& recipient) {
  const bool recipient_is_operator = is_moderator_or_above(recipient.level);
  if (recipient.refuses_messages) {
    return FrameList{};
  }
  if (sender.restricted && !recipient_is_operator) {
    return permission_denied(runtime, request, sender.quiet);
  }
  if (!is_moderator_or_above(sender.level) &&
      ((recipient.cloaked && recipient_is_operator) || recipient.ignores_sender)) {
    return not_online_frames(runtime, request, sender.quiet);
  }
  return std::nullopt;
}

// Whether the sender's other terminals get a copy of a message to `recipient`: not when a
// muzzled sender writes to a user who is no operator, whom online_refusal then refuses.
bool copies_to_own_terminals(const SenderFacts& sender, const MessageRecipient& recipient) {
  return !(sender.restricted && !is_moderator_or_above(recipient.level));
}

// Rules 10 and 11: the message written to the recipient's terminals here and relayed to
// its entries behind links; the not-online notice when neither took it. Nothing waits.
FrameList write_to_recipient(const SessionRuntime& runtime, const UserEgress& egress,
                             const PrivateMessageView& request, const SenderFacts& sender,
                             const MessageRecipient& recipient,
                             std::span<const MessageTerminal> recipient_terminals) {
  std::optional<EgressOutcome> terminal;
  if (recipient.username_key != nullptr) {
    terminal = deliver_text_to_terminals(egress.max_payload(), recipient_terminals, sender.nick,
                                         request.text, request.text_ascii, false);
  }
  // A link send never waits: a user behind a link gets the message here too.
  const EgressOutcome relayed = relay_private_message_to_remote_locations(
      egress, linked_entries(egress, recipient.nick), sender.nick, request.text);
  if (offline_after_delivery(terminal, relayed)) {
    return not_online_frames(runtime, request, sender.quiet);
  }
  if (request.receipt != nullptr && !taken(terminal) && !taken(relayed)) {
    request.receipt->mark_dropped();
  }
  return FrameList{};
}

// The user the message is written to: a local one (the registry's answer, whose name it
// takes over) or the main entry of one behind a link; none when it is nowhere.
std::optional<MessageRecipient> recipient_of(const UserEgress& egress,
                                             PrivateMessageParties& parties,
                                             const std::string& recipient_key,
                                             std::string_view nick) {
  // Built in place, each name moved in once.
  if (parties.recipient) {
    return MessageRecipient{
        .level = parties.recipient->level,
        .nick = std::move(parties.recipient->name),
        .refuses_messages = parties.recipient->refuses_messages,
        .cloaked = parties.recipient->cloaked,
        .ignores_sender = parties.recipient->ignores_sender,
        .username_key = &recipient_key,
    };
  }
  std::optional<PrivateMessageRoute> remote = resolve_remote_private_message_route(egress, nick);
  if (!remote) {
    return std::nullopt;
  }
  return MessageRecipient{
      .level = remote->user.level,
      .nick = std::move(remote->user.nick),
      .refuses_messages = remote->refuses_messages,
      .cloaked = remote->cloaked,
      .ignores_sender = false,
      .username_key = nullptr,
  };
}

// Rules 6 and 7: a recipient who is nowhere.
boost::asio::awaitable<DeliveryResult> deliver_to_absent_user(
    const SessionRuntime& runtime, const UserEgress& egress, const PrivateMessageView& request,
    const SenderFacts& sender, std::span<const MessageTerminal> siblings) {
  GuildLookups* guild = runtime.guild_lookups.get();
  if (guild != nullptr && guild->is_guild_name(request.recipient)) {
    if (sender.restricted) {
      co_return permission_denied(runtime, request, sender.quiet);
    }
    if (std::vector<NetworkUserView> linked = copy_to_own_terminals_now(
            runtime, egress, siblings, sender.nick, request.recipient, request.text);
        !linked.empty()) {
      co_await linked_copy(egress, std::move(linked), request.recipient, request.text);
    }
    if (guild->relay_private_message(sender.nick, request.recipient, request.text, sender.quiet)) {
      co_return FrameList{};
    }
    co_return not_online_frames(runtime, request, sender.quiet);
  }
  FrameList notice = not_online_frames(runtime, request, sender.quiet);
  if (request.text == kQueueRequest) {
    co_return std::move(notice);
  }
  if (std::vector<NetworkUserView> linked = copy_to_own_terminals_now(
          runtime, egress, siblings, sender.nick, request.recipient, request.text);
      !linked.empty()) {
    co_await linked_copy(egress, std::move(linked), request.recipient, request.text);
  }
  if (runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load(
          std::memory_order_relaxed)) {
    std::string stored_for(request.recipient);
    std::string stored_text(request.text);
    std::string stored_by = sender.nick;
    std::string relay_text = stored_for + " " + stored_text;
    FrameList stored = co_await msgserv_store_and_confirm(
        runtime, std::move(stored_for), std::move(stored_text), std::move(stored_by),
        request.utf8, std::move(relay_text));
    std::move(stored.begin(), stored.end(), std::back_inserter(notice));
  }
  co_return std::move(notice);
}

} // namespace

bool private_text_dropped_silently(const SessionRuntime& runtime, std::string_view text, bool utf8,
                                   bool text_ascii) {
  const std::uint64_t byte_limit =
      runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load(
          std::memory_order_relaxed);
  // UTF-8 text is written unchanged, and so is ASCII in CP932: its length is the
  // written length.
  const std::size_t written_length = utf8 || text_ascii || encoding::is_ascii_text(text)
                                         ? text.size()
                                         : protocol::encode_session_text(false, text).size();
  if (written_length > byte_limit || is_blank(text)) {
    return true;
  }
  // Read for each message, so a change of the setting applies to the next one.
  return !runtime.channel_rtf_enabled->load(std::memory_order_relaxed) &&
         text.find(kRichTextHeader) != std::string_view::npos;
}

bool recipient_refuses_private_messages(const UserEgress& egress, SessionHandle sender,
                                        std::string_view recipient) {
  const std::string recipient_key = nick_key(recipient);
  PrivateMessageParties parties =
      PrivateMessageSessions(egress.registry()).parties(sender, recipient_key);
  const std::optional<MessageRecipient> found =
      recipient_of(egress, parties, recipient_key, recipient);
  return found && found->refuses_messages;
}

PrivateMessageRequest PrivateMessageRequest::copy_of(const PrivateMessageView& message) {
  PrivateMessageRequest request;
  request.sender = message.sender;
  request.recipient = std::string(message.recipient);
  request.text = std::string(message.text);
  request.queue_echo = std::string(message.queue_echo);
  request.utf8 = message.utf8;
  request.text_ascii = message.text_ascii;
  request.receipt = message.receipt;
  if (message.route != nullptr) {
    request.route = *message.route;
  }
  return request;
}

std::optional<std::vector<protocol::SharedBytes>>
deliver_private_message_now(const SessionRuntime& runtime, const UserEgress& egress,
                            const PrivateMessageView& request) {
  // What may wait is known before anything is read or written: a queue request (the
  // flood check, a friend lookup), a recipient who is nowhere (the guild, MsgServ), and a
  // sender with terminals behind links (their copies).
  if (is_queue_request(request.text)) {
    return std::nullopt;
  }
  const UserDirectory* directory = egress.directory();
  const bool linked = directory != nullptr && directory->may_hold_remote_users();
  const std::string recipient_key = nick_key(request.recipient);
  PrivateMessageParties parties =
      PrivateMessageSessions(egress.registry()).parties(request.sender, recipient_key);
  if (!parties.sender) {
    return FrameList{};
  }
  const SenderFacts sender = sender_facts_of(*parties.sender);
  if (std::optional<FrameList> answer = sender_side_answer(runtime, request, sender)) {
    return answer;
  }
  if (!parties.recipient && !linked) {
    return std::nullopt; // nowhere here: the guild, MsgServ and the notices may wait
  }
  const std::optional<MessageRecipient> route =
      recipient_of(egress, parties, recipient_key, request.recipient);
  if (!route || (linked && !directory->remote_entry_routes(sender.nick).empty())) {
    return std::nullopt;
  }
  if (copies_to_own_terminals(sender, *route)) {
    // The sender has no terminal behind a link: the local copies are all there is.
    (void)copy_to_own_terminals_now(runtime, egress, parties.sender_siblings, sender.nick,
                                    request.recipient, request.text);
  }
  if (std::optional<FrameList> refused = online_refusal(runtime, request, sender, *route)) {
    return refused;
  }
  return write_to_recipient(runtime, egress, request, sender, *route, parties.recipient_terminals);
}

// The rare branches live in helpers of their own, so that this frame stays small.
boost::asio::awaitable<DeliveryResult> deliver_private_message(const SessionRuntime& runtime,
                                                          const UserEgress& egress,
                                                          PrivateMessageRequest owned) {
  // Views of the request this frame owns, so the rules read it as the call at once does.
  const PrivateMessageView request = owned.view();
  const std::string recipient_key = nick_key(request.recipient);
  // Everything the rules read of the two users, from one registry lookup.
  PrivateMessageParties parties =
      PrivateMessageSessions(egress.registry()).parties(request.sender, recipient_key);
  if (!parties.sender) {
    co_return FrameList{};
  }
  const SenderFacts sender = sender_facts_of(*parties.sender);
  if (std::optional<FrameList> answer = sender_side_answer(runtime, request, sender)) {
    co_return std::move(*answer);
  }
  const std::optional<MessageRecipient> route =
      recipient_of(egress, parties, recipient_key, request.recipient);
  if (!route) {
    co_return co_await deliver_to_absent_user(runtime, egress, request, sender,
                                              parties.sender_siblings);
  }

  if (is_queue_request(request.text)) {
    auto queue = co_await check_queue_request(runtime, egress, request, sender, *route);
    if (!queue) {
      co_return std::unexpected(queue.error());
    }
    if (*queue) {
      co_return std::move(**queue);
    }
  }

  if (copies_to_own_terminals(sender, *route)) {
    if (std::vector<NetworkUserView> linked = copy_to_own_terminals_now(
            runtime, egress, parties.sender_siblings, sender.nick, request.recipient, request.text);
        !linked.empty()) {
      co_await linked_copy(egress, std::move(linked), request.recipient, request.text);
    }
  }
  if (std::optional<FrameList> refused = online_refusal(runtime, request, sender, *route)) {
    co_return std::move(*refused);
  }
  co_return write_to_recipient(runtime, egress, request, sender, *route, parties.recipient_terminals);
}

} // namespace kestrum
