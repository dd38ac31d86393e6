#pragma once

// The guild message set: the 34 messages guild peers exchange, one struct each, in the
// frame types 9000 to 9081 (guild_codec.hpp reads and writes them). Every payload is one
// line of UTF-8 text; fields are separated by single spaces, numbers are canonical
// decimal, q:x is written between double quotes. The field lists, in wire order:
//
//   9000 hello           "GUILD" min_version max_version srv nonce capabilities abbr
//   9001 hello reply     version srv nonce capabilities abbr
//   9002 / 9003 proof    64 lower-case hex digits
//   9004 / 9005 ping     cookie (0 to 32 printable ASCII bytes)
//   9006 close           code [SP description]
//   9007 peer error      target_type code [SP description]
//   9008 cluster         srv ("-" / server names)
//   9010 user            srv nick login_time level files speed q:client flags
//   9011 departure       srv nick
//   9012 sync complete   srv count
//   9020 / 9021 join     srv ch nick sharing speed      (part: the same fields)
//   9022 channel text    srv ch nick SP text            (text: the rest, may be empty)
//   9023 emote           srv ch nick q:text             (the rest, quoted)
//   9024 topic           srv ch SP topic                (the rest, may be empty)
//   9030 private msg     srv from to SP text
//   9031 pm failure      srv sender recipient code
//   9040 browse request  srv request_id nick max_count target
//   9041 browse result   srv request_id browse-entry
//   9042 browse end      srv request_id code nick count
//   9043 query cancel    srv request_id
//   9050 search request  srv request_id nick max_count SP query
//   9051 search result   srv request_id search-entry
//   9052 search end      srv request_id code count
//   9060 download req    srv from to q:filename
//   9061 download ack    srv to transfer-entry
//   9062 fw download req srv to from q:filename
//   9063 upload accepted srv to from q:filename
//   9064 fw download ack srv to transfer-entry
//   9065 upload failed   srv to code from q:filename
//   9080 relayed message srv type nick ip port SP body
//   9081 relay failure   srv type sender target code
//
//   browse-entry   = nick q:filename m1 m2 m3 m4 m5
//   search-entry   = q:filename m1 m2 m3 m4 m5 nick number tail
//   transfer-entry = nick ip port q:filename md5 speed
//
// In the transfer messages `from` names a user of the sending server and `to` a user of
// the receiving server. From 9008 on, `srv` is the sending server's own name. The
// message types are wire values and never change. Pure; every struct owns its fields.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/frames/message_type.hpp"
#include "protocol/guild/guild_close_reason.hpp"

namespace kestrum::protocol {

enum class GuildUserLevel : std::uint8_t { Leech, User, Moderator, Admin, Elite };

struct GuildHello {
  std::uint16_t min_version = 1;
  std::uint16_t max_version = 1;
  std::string srv, nonce, capabilities, abbr;
  friend bool operator==(const GuildHello&, const GuildHello&) = default;
};
struct GuildHelloReply {
  std::uint16_t version = 1;
  std::string srv, nonce, capabilities, abbr;
  friend bool operator==(const GuildHelloReply&, const GuildHelloReply&) = default;
};
struct GuildProof {
  std::string proof;
  friend bool operator==(const GuildProof&, const GuildProof&) = default;
};
struct GuildProofReply {
  std::string proof;
  friend bool operator==(const GuildProofReply&, const GuildProofReply&) = default;
};
struct GuildPing {
  std::string cookie;
  friend bool operator==(const GuildPing&, const GuildPing&) = default;
};
struct GuildPong {
  std::string cookie;
  friend bool operator==(const GuildPong&, const GuildPong&) = default;
};
struct GuildClose {
  GuildCloseReason reason;
  std::string description;
  friend bool operator==(const GuildClose&, const GuildClose&) = default;
};
struct GuildPeerError {
  std::uint16_t target_type = 0;
  std::uint8_t code = 0;
  std::string description;
  friend bool operator==(const GuildPeerError&, const GuildPeerError&) = default;
};
struct GuildClusterServers {
  std::string srv;
  std::vector<std::string> servers;
  friend bool operator==(const GuildClusterServers&, const GuildClusterServers&) = default;
};
struct GuildUserAnnounce {
  std::string srv, nick;
  std::int64_t login_time = 0;
  GuildUserLevel level = GuildUserLevel::User;
  std::uint32_t files = 0;
  std::uint8_t speed = 0;
  std::string client;
  std::uint32_t flags = 0;
  friend bool operator==(const GuildUserAnnounce&, const GuildUserAnnounce&) = default;
};
struct GuildUserDeparture {
  std::string srv, nick;
  friend bool operator==(const GuildUserDeparture&, const GuildUserDeparture&) = default;
};
struct GuildUserSyncComplete {
  std::string srv;
  std::uint32_t count = 0;
  friend bool operator==(const GuildUserSyncComplete&, const GuildUserSyncComplete&) = default;
};
struct GuildChannelJoin {
  std::string srv, ch, nick;
  std::uint32_t sharing = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const GuildChannelJoin&, const GuildChannelJoin&) = default;
};
struct GuildChannelPart {
  std::string srv, ch, nick;
  std::uint32_t sharing = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const GuildChannelPart&, const GuildChannelPart&) = default;
};
struct GuildChannelText {
  std::string srv, ch, nick, text;
  friend bool operator==(const GuildChannelText&, const GuildChannelText&) = default;
};
struct GuildChannelEmote {
  std::string srv, ch, nick, text;
  friend bool operator==(const GuildChannelEmote&, const GuildChannelEmote&) = default;
};
struct GuildChannelTopic {
  std::string srv, ch, topic;
  friend bool operator==(const GuildChannelTopic&, const GuildChannelTopic&) = default;
};
struct GuildPrivateMessage {
  std::string srv, from, to, text;
  friend bool operator==(const GuildPrivateMessage&, const GuildPrivateMessage&) = default;
};
struct GuildPrivateMessageFailure {
  std::string srv, sender, recipient;
  std::uint8_t code = 0;
  friend bool operator==(const GuildPrivateMessageFailure&, const GuildPrivateMessageFailure&) = default;
};
struct GuildBrowseRequest {
  std::string srv;
  std::uint32_t request_id = 0;
  std::string nick;
  std::uint32_t max_count = 0;
  std::string target;
  friend bool operator==(const GuildBrowseRequest&, const GuildBrowseRequest&) = default;
};
struct GuildBrowseEntry {
  std::string nick, filename;
  std::string meta; // the five words m1 to m5, joined by single spaces
  friend bool operator==(const GuildBrowseEntry&, const GuildBrowseEntry&) = default;
};
struct GuildBrowseResult {
  std::string srv;
  std::uint32_t request_id = 0;
  GuildBrowseEntry entry;
  friend bool operator==(const GuildBrowseResult&, const GuildBrowseResult&) = default;
};
struct GuildBrowseEnd {
  std::string srv;
  std::uint32_t request_id = 0;
  std::uint8_t code = 0;
  std::string nick;
  std::uint32_t count = 0;
  friend bool operator==(const GuildBrowseEnd&, const GuildBrowseEnd&) = default;
};
struct GuildQueryCancel {
  std::string srv;
  std::uint32_t request_id = 0;
  friend bool operator==(const GuildQueryCancel&, const GuildQueryCancel&) = default;
};
struct GuildSearchRequest {
  std::string srv;
  std::uint32_t request_id = 0;
  std::string nick;
  std::uint32_t max_count = 0; // 1 to 1000
  std::string query;
  friend bool operator==(const GuildSearchRequest&, const GuildSearchRequest&) = default;
};
struct GuildSearchEntry {
  std::string filename;
  std::string meta; // m1 to m5, joined by single spaces
  std::string nick;
  std::uint32_t number = 0;
  std::string tail;
  friend bool operator==(const GuildSearchEntry&, const GuildSearchEntry&) = default;
};
struct GuildSearchResult {
  std::string srv;
  std::uint32_t request_id = 0;
  GuildSearchEntry entry;
  friend bool operator==(const GuildSearchResult&, const GuildSearchResult&) = default;
};
struct GuildSearchEnd {
  std::string srv;
  std::uint32_t request_id = 0;
  std::uint8_t code = 0;
  std::uint32_t count = 0;
  friend bool operator==(const GuildSearchEnd&, const GuildSearchEnd&) = default;
};
struct GuildTransferEntry {
  std::string nick;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::string filename, md5;
  std::uint8_t speed = 0;
  friend bool operator==(const GuildTransferEntry&, const GuildTransferEntry&) = default;
};
struct GuildDownloadRequest {
  std::string srv, from, to, filename;
  friend bool operator==(const GuildDownloadRequest&, const GuildDownloadRequest&) = default;
};
struct GuildDownloadAck {
  std::string srv, to;
  GuildTransferEntry entry;
  friend bool operator==(const GuildDownloadAck&, const GuildDownloadAck&) = default;
};
struct GuildFirewalledDownloadRequest {
  std::string srv, to, from, filename;
  friend bool operator==(const GuildFirewalledDownloadRequest&,
                         const GuildFirewalledDownloadRequest&) = default;
};
struct GuildUploadAccepted {
  std::string srv, to, from, filename;
  friend bool operator==(const GuildUploadAccepted&, const GuildUploadAccepted&) = default;
};
struct GuildFirewalledDownloadAck {
  std::string srv, to;
  GuildTransferEntry entry;
  friend bool operator==(const GuildFirewalledDownloadAck&, const GuildFirewalledDownloadAck&) = default;
};
struct GuildUploadFailed {
  std::string srv, to;
  std::uint8_t code = 0;
  std::string from, filename;
  friend bool operator==(const GuildUploadFailed&, const GuildUploadFailed&) = default;
};
struct GuildRelayedMessage {
  std::string srv;
  std::uint16_t type = 0; // 430, 619, 626, 640, 641, 751 or 752
  std::string nick;
  std::uint32_t ip = 0;   // 640 and 641 only, else 0
  std::uint16_t port = 0; // 640 and 641 only, else 0
  std::string body;       // as received; its form depends on `type`
  friend bool operator==(const GuildRelayedMessage&, const GuildRelayedMessage&) = default;
};
struct GuildRelayFailure {
  std::string srv;
  std::uint16_t type = 0;
  std::string sender, target;
  std::uint8_t code = 0;
  friend bool operator==(const GuildRelayFailure&, const GuildRelayFailure&) = default;
};

// One guild message; the alternatives stand in the order of their frame types.
using GuildMessage =
    std::variant<GuildHello, GuildHelloReply, GuildProof, GuildProofReply, GuildPing, GuildPong,
                 GuildClose, GuildPeerError, GuildClusterServers, GuildUserAnnounce,
                 GuildUserDeparture, GuildUserSyncComplete, GuildChannelJoin, GuildChannelPart,
                 GuildChannelText, GuildChannelEmote, GuildChannelTopic, GuildPrivateMessage,
                 GuildPrivateMessageFailure, GuildBrowseRequest, GuildBrowseResult,
                 GuildBrowseEnd, GuildQueryCancel, GuildSearchRequest, GuildSearchResult,
                 GuildSearchEnd, GuildDownloadRequest, GuildDownloadAck,
                 GuildFirewalledDownloadRequest, GuildUploadAccepted, GuildFirewalledDownloadAck,
                 GuildUploadFailed, GuildRelayedMessage, GuildRelayFailure>;

inline constexpr std::size_t kGuildMessageKinds = std::variant_size_v<GuildMessage>;

// The frame type of each alternative, in variant order.
inline constexpr std::uint16_t kGuildMessageTypes[kGuildMessageKinds] = {
    wire(MessageType::GuildHello), wire(MessageType::GuildHelloReply),
    wire(MessageType::GuildProof), wire(MessageType::GuildProofReply),
    wire(MessageType::GuildPing), wire(MessageType::GuildPong), wire(MessageType::GuildClose),
    wire(MessageType::GuildPeerError), wire(MessageType::GuildClusterServers),
    wire(MessageType::GuildUserAnnounce), wire(MessageType::GuildUserDeparture),
    wire(MessageType::GuildUserSyncComplete), wire(MessageType::GuildChannelJoin),
    wire(MessageType::GuildChannelPart), wire(MessageType::GuildChannelText),
    wire(MessageType::GuildChannelEmote), wire(MessageType::GuildChannelTopic),
    wire(MessageType::GuildPrivateMessage), wire(MessageType::GuildPrivateMessageFailure),
    wire(MessageType::GuildBrowseRequest), wire(MessageType::GuildBrowseResult),
    wire(MessageType::GuildBrowseEnd), wire(MessageType::GuildQueryCancel),
    wire(MessageType::GuildSearchRequest), wire(MessageType::GuildSearchResult),
    wire(MessageType::GuildSearchEnd), wire(MessageType::GuildDownloadRequest),
    wire(MessageType::GuildDownloadAck), wire(MessageType::GuildFirewalledDownloadRequest),
    wire(MessageType::GuildUploadAccepted), wire(MessageType::GuildFirewalledDownloadAck),
    wire(MessageType::GuildUploadFailed), wire(MessageType::GuildRelayedMessage),
    wire(MessageType::GuildRelayFailure)};

// The frame type of `message`.
[[nodiscard]] constexpr std::uint16_t message_type(const GuildMessage& message) noexcept {
  return kGuildMessageTypes[message.index()];
}

// The level words of a user announcement ("Leech" ... "Elite").
[[nodiscard]] std::string_view guild_level_word(GuildUserLevel level) noexcept;

// The text forms of the entries, exactly as they travel in their lines.
[[nodiscard]] std::string entry_text(const GuildBrowseEntry& entry);
[[nodiscard]] std::string entry_text(const GuildSearchEntry& entry);
[[nodiscard]] std::string entry_text(const GuildTransferEntry& entry);

} // namespace kestrum::protocol
