#include "delivery/messages/link_relayed_frame.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii_space.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/gates/transfer_roads.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/private_message_sessions.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::string_view kServerNotice = "Server ";

// The first whitespace-separated word of `text`, leading white space skipped.
std::string_view first_word(std::string_view text) {
  const auto start = std::ranges::find_if_not(text, is_c_space);
  const auto end = std::find_if(start, text.end(), is_c_space);
  return {start, end};
}

// The directory user `nick` as the source link reports it.
std::optional<RemoteEntryRoute> user_of_source(const UserEgress& egress, std::string_view nick,
                                               const LinkSource& source) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr || nick.empty()) {
    return std::nullopt;
  }
  for (RemoteEntryRoute& entry : directory->remote_entry_routes(nick)) {
    if (entry.link_id == static_cast<std::int64_t>(source.generation.value)) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

// The payload as text, decoded once for the sender's name and the rest.
std::string payload_text(const LinkRelayedFrame& relayed) {
  return protocol::decode_session_text_lossy(relayed.payload_utf8, relayed.frame.payload.view());
}

std::optional<RemoteEntryRoute> checked_sender(const LinkRelayedFrame& relayed,
                                               std::string_view text) {
  return user_of_source(relayed.egress, first_word(text), relayed.source);
}

std::optional<RemoteEntryRoute> checked_sender(const LinkRelayedFrame& relayed) {
  return checked_sender(relayed, payload_text(relayed));
}

bool ignored_by(const SessionRegistry& registry, const std::string& key, const RemoteEntryRoute& sender) {
  return is_user_or_below(sender.level) && registry.ignore_list_contains(key, nick_key(sender.name));
}

// The text's length once written for the user of `key`: UTF-8 is written as it is, and
// so is ASCII in CP932; only other text to a CP932 user (its preferred terminal's
// encoding) needs the encoded length.
std::size_t written_length(const PrivateMessageSessions& sessions, const std::string& key,
                           std::string_view text) {
  if (encoding::is_ascii_text(text)) {
    return text.size();
  }
  return sessions.reads_utf8(key) ? text.size() : protocol::encode_session_text(false, text).size();
}

// A private message that is a server's notice, unless a user of the source link carries
// the name it begins with.
bool is_server_notice(const LinkRelayedFrame& relayed) {
  if (relayed.frame.message_type != wire(MessageType::PrivateMessage)) {
    return false;
  }
  const std::string_view payload = relayed.frame.payload.view();
  if (payload.size() <= kServerNotice.size() - 1 || !payload.starts_with(kServerNotice)) {
    return false;
  }
  return !user_of_source(relayed.egress, "Server", relayed.source);
}

// Where a relayed frame goes once its delivery here came to `outcome`: on to the
// recipient behind another link, only when it found the recipient offline, is no
// server's notice and that link is not the one it came from. None: the frame ends here
// with `outcome`. Both the delivery at once and the one that waits decide so.
std::optional<NetworkUserView> onward_recipient(const LinkRelayedFrame& relayed,
                                                EgressOutcome outcome, bool server_notice) {
  if (outcome != EgressOutcome::Offline || server_notice) {
    return std::nullopt;
  }
  const UserDirectory* directory = relayed.egress.directory();
  std::optional<NetworkUserView> elsewhere =
      directory == nullptr ? std::nullopt : directory->lookup_network_user_location(relayed.recipient);
  if (!elsewhere || elsewhere->link_id == static_cast<std::int64_t>(relayed.source.generation.value)) {
    return std::nullopt;
  }
  return elsewhere;
}

// A message arrives once per recipient over the link, so the recipient is read once (its
// preferred terminal and every terminal in one registry lookup) and the payload decoded
// once. Nothing here waits: the arrival delivers it at once.
EgressOutcome private_message_path(const LinkRelayedFrame& relayed, const std::string& key,
                                   bool server_notice) {
  const SessionRegistry& registry = relayed.egress.registry();
  const PrivateMessageSessions sessions(registry);
  const std::string text = payload_text(relayed);
  // No sender terminal here: only the recipient's part is read.
  PrivateMessageParties parties = sessions.parties(SessionHandle{}, key);
  const std::optional<PrivateMessageParties::Recipient>& recipient = parties.recipient;
  if (!server_notice) {
    const std::optional<RemoteEntryRoute> sender = checked_sender(relayed, text);
    if (!sender) {
      return EgressOutcome::Unavailable;
    }
    if (recipient) {
      const bool all_refuse =
          std::ranges::all_of(parties.recipient_terminals, [](const MessageTerminal& terminal) {
            return !terminal.live || terminal.refuses_messages;
          });
      if (all_refuse) {
        return EgressOutcome::Local;
      }
      if (recipient->cloaked && is_moderator_or_above(recipient->level) &&
          is_user_or_below(sender->level)) {
        return EgressOutcome::Local;
      }
    }
    if (ignored_by(registry, key, *sender)) {
      return EgressOutcome::Local;
    }
  }
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
  if (!recipient) {
    if (server_notice || !relayed.guild || !parts) {
      return EgressOutcome::Offline;
    }
    const bool relayed_on =
        relayed.guild->relay_linked_private_message(parts->word, relayed.recipient, parts->rest);
    return relayed_on ? EgressOutcome::Local : EgressOutcome::Offline;
  }
  if (!parts) {
    return EgressOutcome::Unavailable;
  }
  if (relayed.private_message_limit != 0 &&
      written_length(sessions, key, parts->rest) > relayed.private_message_limit) {
    return EgressOutcome::Local;
  }
  return deliver_text_to_terminals(relayed.egress.max_payload(), parties.recipient_terminals,
                                   parts->word, parts->rest, false, !server_notice);
}

// The copy of a private message that a user wrote on the linked server, for the user's
// terminals here (multi-login). It is taken only from the link that carries one of the
// user's terminals, and it reaches each terminal in the form that terminal reads: an
// extension copy (9320) where the client asked for those, else a private message (205)
// that names the peer by its display form.
EgressOutcome multi_login_copy_path(const LinkRelayedFrame& relayed, const std::string& key) {
  if (!user_of_source(relayed.egress, relayed.recipient, relayed.source)) {
    return EgressOutcome::Unavailable;
  }
  const std::string text = payload_text(relayed);
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
  if (!parts) {
    return EgressOutcome::Unavailable;
  }
  const std::vector<MessageTerminal> terminals = relayed.egress.registry().message_terminals(key);
  if (terminals.empty()) {
    return EgressOutcome::Unavailable;
  }
  std::string shown(parts->word);
  if (const std::optional<SessionSnapshot> local =
          relayed.egress.registry().snapshot_by_username(nick_key(parts->word))) {
    shown = local->identity.name;
  } else if (const UserDirectory* directory = relayed.egress.directory()) {
    if (const std::optional<NetworkUserView> remote = directory->lookup_network_user(parts->word)) {
      shown = remote->name;
    }
  }
  copy_private_message_to_other_terminals(relayed.egress, terminals, shown, parts->word,
                                          parts->rest);
  return EgressOutcome::Local;
}

// A get error (206) or failed acceptance (609) for a recipient that only a guild peer
// hosts; true when the guild owns the recipient.
bool transfer_failure_to_guild(const LinkRelayedFrame& relayed) {
  const std::uint16_t type = relayed.frame.message_type;
  if (!relayed.guild ||
      (type != wire(MessageType::TransferError) && type != wire(MessageType::UploadRefused))) {
    return false;
  }
  const std::string text =
      protocol::decode_session_text_lossy(relayed.payload_utf8, relayed.frame.payload.view());
  return relayed.guild->relay_transfer_failure(relayed.recipient, type, text);
}

boost::asio::awaitable<EgressOutcome> transfer_path(const LinkRelayedFrame& relayed,
                                                    const std::string& key) {
  std::vector<SessionSnapshot> terminals =
      select_reply_terminals(relayed.egress, key, relayed.payload_utf8 ? 1 : 0, relayed.frame);
  if (terminals.empty() && !relayed.egress.registry().snapshot_by_username(key) &&
      transfer_failure_to_guild(relayed)) {
    co_return EgressOutcome::Local;
  }
  EgressOutcome result = EgressOutcome::Offline;
  for (SessionSnapshot& terminal : terminals) {
    const bool to_utf8 = terminal.identity.text_encoding != 0;
    // Shares the relayed bytes when the encodings agree.
    std::optional<protocol::Frame> frame =
        protocol::transcode_transfer_frame(relayed.frame, relayed.payload_utf8, to_utf8);
    if (!frame) {
      DiagnosticLine("KESTRUM_P2P_DELIVERY_DEGRADED")
          .field("error_id", "linked-response-encoding-failed")
          .field("type", relayed.frame.message_type)
          .field("source_handle", debug_text(relayed.source.handle))
          .field("source_generation", debug_text(relayed.source.generation))
          .emit();
      if (result == EgressOutcome::Offline) {
        result = EgressOutcome::Unavailable;
      }
      continue;
    }
    UserLocation location = local_location_of(std::move(terminal), key);
    const EgressOutcome outcome =
        co_await deliver_frames_to_location(relayed.egress, std::move(location), std::move(*frame));
    result = merge_egress_outcomes(result, outcome);
  }
  co_return result;
}

// A ping, or a 626, for a recipient that only a guild peer hosts; true when it went there.
bool relayed_to_guild(const LinkRelayedFrame& relayed, const std::string& key) {
  if (!relayed.guild || relayed.egress.registry().snapshot_by_username(key)) {
    return false;
  }
  const std::string text =
      protocol::decode_session_text_lossy(relayed.payload_utf8, relayed.frame.payload.view());
  const std::string_view sender = encoding::first_word(text);
  return user_of_source(relayed.egress, sender, relayed.source) &&
         relayed.guild->relay_to_guild_user(sender, relayed.recipient, relayed.frame.message_type,
                                            encoding::after_first_word(text));
}

boost::asio::awaitable<EgressOutcome> dispatch(const LinkRelayedFrame& relayed, const std::string& key,
                                               bool server_notice) {
  const std::uint16_t type = relayed.frame.message_type;
  if (is_routed_transfer_reply(type)) {
    co_return co_await transfer_path(relayed, key);
  }
  if (type == wire(MessageType::PrivateMessage)) {
    co_return private_message_path(relayed, key, server_notice);
  }
  if (type == wire(MessageType::PrivateMessageCopy)) {
    co_return multi_login_copy_path(relayed, key);
  }
  if (type == wire(MessageType::BrowseResult) || type == wire(MessageType::BrowseEnd)) {
    // A requester here has a browse plan; a guild peer's user that browsed through this
    // server has a relay registration; one elsewhere gets the reply passed on.
    if (relayed.egress.registry().snapshots_by_username(key).empty()) {
      co_return offer_link_browse_relay(relayed.egress, relayed.source, relayed.recipient, relayed.frame,
                                        relayed.payload_utf8)
                    ? EgressOutcome::Local
                    : EgressOutcome::Offline;
    }
    co_return co_await relay_link_browse_response(relayed.egress, relayed.source, relayed.recipient,
                                                  relayed.frame, relayed.payload_utf8);
  }
  if ((type == wire(MessageType::DataPortError) || type == wire(MessageType::UserPing) ||
       type == wire(MessageType::UserPong)) &&
      relayed_to_guild(relayed, key)) {
    co_return EgressOutcome::Local;
  }
  if (type == wire(MessageType::UserPing) || type == wire(MessageType::UserPong)) {
    const std::optional<RemoteEntryRoute> sender = checked_sender(relayed);
    if (!sender) {
      co_return EgressOutcome::Unavailable;
    }
    if (type == wire(MessageType::UserPing) &&
        ignored_by(relayed.egress.registry(), key, *sender)) {
      co_return EgressOutcome::Local;
    }
  }
  if (type == wire(MessageType::UserPong)) {
    // The reply to a ping of every linked server reaches its requester as the pong
    // announcement the link side renders; any other pong goes as it came.
    if (const std::shared_ptr<LinkEgress> link = relayed.egress.link_egress()) {
      auto rendering = link->render_server_pong(
          protocol::decode_session_text_lossy(relayed.payload_utf8, relayed.frame.payload.view()));
      if (std::optional<std::string> notice = co_await std::move(rendering)) {
        protocol::Frame announcement{wire(MessageType::ChannelPublic),
                                     protocol::encode_session_bytes(*notice, true)};
        co_return co_await deliver_link_text_to_local_user(relayed.egress, key,
                                                           std::move(announcement), true);
      }
    }
  }
  co_return co_await deliver_link_text_to_local_user(relayed.egress, key, relayed.frame,
                                                     relayed.payload_utf8);
}

} // namespace

boost::asio::awaitable<EgressOutcome> deliver_link_text_to_local_user(UserEgress egress,
                                                                      std::string username_key,
                                                                      protocol::Frame frame,
                                                                      bool payload_utf8) {
  std::vector<SessionSnapshot> terminals = egress.registry().snapshots_by_username(username_key);
  const std::string text = protocol::decode_session_text_lossy(payload_utf8, frame.payload.view());
  EgressOutcome result = EgressOutcome::Offline;
  for (SessionSnapshot& terminal : terminals) {
    protocol::Frame copy{frame.message_type,
                         protocol::encode_session_bytes(text, terminal.identity.text_encoding != 0)};
    UserLocation location = local_location_of(std::move(terminal), username_key);
    const EgressOutcome outcome =
        co_await deliver_frames_to_location(egress, std::move(location), std::move(copy));
    result = merge_egress_outcomes(result, outcome);
  }
  co_return result;
}

std::optional<EgressOutcome> deliver_link_private_message_now(const LinkRelayedFrame& relayed) {
  if (relayed.frame.message_type != wire(MessageType::PrivateMessage)) {
    return std::nullopt;
  }
  const std::string key = nick_key(relayed.recipient);
  const bool server_notice = is_server_notice(relayed);
  const EgressOutcome outcome = private_message_path(relayed, key, server_notice);
  if (!onward_recipient(relayed, outcome, server_notice)) {
    return outcome;
  }
  // Offline delivered nothing: a recipient behind another link takes the path that waits.
  return std::nullopt;
}

boost::asio::awaitable<EgressOutcome> deliver_link_relayed_frame(LinkRelayedFrame relayed) {
  const std::string key = nick_key(relayed.recipient);
  const bool server_notice = is_server_notice(relayed);
  const EgressOutcome outcome = co_await dispatch(relayed, key, server_notice);
  const std::optional<NetworkUserView> elsewhere = onward_recipient(relayed, outcome, server_notice);
  if (!elsewhere) {
    co_return outcome;
  }
  UserLocation location = remote_location_of(*elsewhere);
  co_return co_await deliver_frames_to_location(relayed.egress, std::move(location),
                                                std::move(relayed.frame));
}

} // namespace kestrum
