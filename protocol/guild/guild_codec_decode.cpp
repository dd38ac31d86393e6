// The decoding half of guild_codec.hpp: one reader per type, each taking the fields off
// the line in wire order and giving the line up at the first broken rule.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "encoding/ascii_case.hpp"
#include "encoding/space_words.hpp"
#include "encoding/utf8.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_line_reader.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum::protocol {

namespace guild_decoding {
namespace {

using guild_line::Cursor;
using Decoded = std::optional<GuildMessage>;

constexpr std::uint64_t kMaxLoginTime = 9223372036854775807ULL;

std::string own(std::string_view text) { return std::string(text); }

std::optional<GuildUserLevel> level_of(std::string_view word) {
  for (const GuildUserLevel level : {GuildUserLevel::Leech, GuildUserLevel::User,
                                     GuildUserLevel::Moderator, GuildUserLevel::Admin,
                                     GuildUserLevel::Elite}) {
    if (guild_level_word(level) == word) {
      return level;
    }
  }
  return std::nullopt;
}

// code [SP description]: the number ends at the first space or the line's end.
struct CodeAndDescription {
  std::uint64_t code = 0;
  std::string_view description;
};
std::optional<CodeAndDescription> read_code_and_description(Cursor& cursor) {
  const std::string_view rest = cursor.rest();
  const auto code = guild_line::canonical_number(encoding::first_word(rest), 255);
  if (!code) {
    return std::nullopt;
  }
  return CodeAndDescription{*code, encoding::after_first_word(rest)};
}

// srv nonce caps abbr: how both greetings end.
struct GreetingTail {
  std::string_view server;
  std::string_view nonce;
  std::string_view caps;
  std::string_view abbr;
};
std::optional<GreetingTail> greeting_tail(Cursor& c) {
  const auto srv = c.server_name();
  const auto nonce = srv ? c.next() : std::nullopt;
  if (!nonce || !guild_line::is_lower_hex(*nonce, 32)) {
    return std::nullopt;
  }
  const auto caps = c.printable();
  const auto abbr = caps ? c.last() : std::nullopt;
  if (!abbr || !guild_line::is_label_field(*abbr)) {
    return std::nullopt;
  }
  return GreetingTail{*srv, *nonce, *caps, *abbr};
}

Decoded hello(Cursor& c) {
  const auto word = c.next();
  if (!word || *word != "GUILD") {
    return std::nullopt;
  }
  const auto min = c.number(UINT16_MAX);
  const auto max = min ? c.number(UINT16_MAX) : std::nullopt;
  if (!max || *max < *min) {
    return std::nullopt;
  }
  const auto tail = greeting_tail(c);
  if (!tail) {
    return std::nullopt;
  }
  return GuildHello{static_cast<std::uint16_t>(*min), static_cast<std::uint16_t>(*max),
                    own(tail->server), own(tail->nonce), own(tail->caps), own(tail->abbr)};
}

Decoded hello_reply(Cursor& c) {
  const auto version = c.number(UINT16_MAX);
  const auto tail = version ? greeting_tail(c) : std::nullopt;
  if (!tail) {
    return std::nullopt;
  }
  return GuildHelloReply{static_cast<std::uint16_t>(*version), own(tail->server), own(tail->nonce),
                         own(tail->caps), own(tail->abbr)};
}

template <class Proof> Decoded proof(Cursor& c) {
  const std::string_view text = c.rest();
  if (!guild_line::is_lower_hex(text, 64)) {
    return std::nullopt;
  }
  return Proof{own(text)};
}

template <class Ping> Decoded ping(Cursor& c) {
  const std::string_view text = c.rest();
  if (!guild_line::is_cookie(text)) {
    return std::nullopt;
  }
  return Ping{own(text)};
}

Decoded close(Cursor& c) {
  const auto read = read_code_and_description(c);
  if (!read) {
    return std::nullopt;
  }
  return GuildClose{GuildCloseReason::from_code(static_cast<std::uint8_t>(read->code)),
                    own(read->description)};
}

Decoded peer_error(Cursor& c) {
  const auto target = c.number(UINT16_MAX);
  const auto read = target ? read_code_and_description(c) : std::nullopt;
  if (!read) {
    return std::nullopt;
  }
  return GuildPeerError{static_cast<std::uint16_t>(*target), static_cast<std::uint8_t>(read->code),
                        own(read->description)};
}

Decoded cluster(Cursor& c) {
  const auto srv = c.server_name();
  if (!srv) {
    return std::nullopt;
  }
  GuildClusterServers message{own(*srv), {}};
  const std::string_view rest = c.rest();
  if (rest == "-") {
    return message;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = rest.find(' ', start);
    const std::string_view name = rest.substr(start, space == std::string_view::npos ? space : space - start);
    if (!is_valid_guild_name(name)) {
      return std::nullopt;
    }
    message.servers.emplace_back(name);
    if (space == std::string_view::npos) {
      return message;
    }
    start = space + 1;
  }
}

Decoded user(Cursor& c) {
  const auto srv = c.server_name();
  const auto nick = srv ? c.token() : std::nullopt;
  const auto login = nick ? c.number(kMaxLoginTime) : std::nullopt;
  const auto level_word = login ? c.printable() : std::nullopt;
  const auto level = level_word ? level_of(*level_word) : std::nullopt;
  const auto files = level ? c.number(UINT32_MAX) : std::nullopt;
  const auto speed = files ? c.number(10) : std::nullopt;
  const auto client = speed ? c.quoted() : std::nullopt;
  const auto flags = client ? c.number(UINT32_MAX, true) : std::nullopt;
  if (!flags) {
    return std::nullopt;
  }
  return GuildUserAnnounce{own(*srv),
                           own(*nick),
                           static_cast<std::int64_t>(*login),
                           *level,
                           static_cast<std::uint32_t>(*files),
                           static_cast<std::uint8_t>(*speed),
                           own(*client),
                           static_cast<std::uint32_t>(*flags)};
}

Decoded departure(Cursor& c) {
  const auto srv = c.server_name();
  const auto nick = srv ? c.token(true) : std::nullopt;
  if (!nick) {
    return std::nullopt;
  }
  return GuildUserDeparture{own(*srv), own(*nick)};
}

Decoded sync_complete(Cursor& c) {
  const auto srv = c.server_name();
  const auto count = srv ? c.number(UINT32_MAX, true) : std::nullopt;
  if (!count) {
    return std::nullopt;
  }
  return GuildUserSyncComplete{own(*srv), static_cast<std::uint32_t>(*count)};
}

template <class Membership> Decoded membership(Cursor& c) {
  const auto srv = c.server_name();
  const auto ch = srv ? c.token() : std::nullopt;
  const auto nick = ch ? c.token() : std::nullopt;
  const auto sharing = nick ? c.number(UINT32_MAX) : std::nullopt;
  const auto speed = sharing ? c.number(10, true) : std::nullopt;
  if (!speed) {
    return std::nullopt;
  }
  return Membership{own(*srv), own(*ch), own(*nick), static_cast<std::uint32_t>(*sharing),
                    static_cast<std::uint8_t>(*speed)};
}

// srv token token, then the tail: the rest of the line as it is (9022, 9030), or a
// quoted tail (9023, 9060, 9062, 9063).
template <class Message, bool Quoted> Decoded two_tokens_then(Cursor& c) {
  const auto srv = c.server_name();
  const auto first = srv ? c.token() : std::nullopt;
  const auto second = first ? c.token() : std::nullopt;
  if (!second) {
    return std::nullopt;
  }
  const std::optional<std::string_view> tail = Quoted ? c.quoted_tail() : std::optional(c.rest());
  if (!tail) {
    return std::nullopt;
  }
  return Message{own(*srv), own(*first), own(*second), own(*tail)};
}

Decoded topic(Cursor& c) {
  const auto srv = c.server_name();
  const auto ch = srv ? c.token() : std::nullopt;
  if (!ch) {
    return std::nullopt;
  }
  return GuildChannelTopic{own(*srv), own(*ch), own(c.rest())};
}

Decoded private_message_failure(Cursor& c) {
  const auto srv = c.server_name();
  const auto sender = srv ? c.token() : std::nullopt;
  const auto recipient = sender ? c.token() : std::nullopt;
  const auto code = recipient ? c.number(255, true) : std::nullopt;
  if (!code) {
    return std::nullopt;
  }
  return GuildPrivateMessageFailure{own(*srv), own(*sender), own(*recipient),
                                    static_cast<std::uint8_t>(*code)};
}

// srv request_id, the id not 0.
struct Request {
  std::string_view srv;
  std::uint32_t id = 0;
};
std::optional<Request> request(Cursor& c, bool final = false) {
  const auto srv = c.server_name();
  const auto id = srv ? c.number(UINT32_MAX, final) : std::nullopt;
  if (!id || *id == 0) {
    return std::nullopt;
  }
  return Request{*srv, static_cast<std::uint32_t>(*id)};
}

Decoded browse_request(Cursor& c) {
  const auto head = request(c);
  const auto nick = head ? c.token() : std::nullopt;
  const auto max = nick ? c.number(UINT32_MAX) : std::nullopt;
  const auto target = max && *max != 0 ? c.token(true) : std::nullopt;
  if (!target) {
    return std::nullopt;
  }
  return GuildBrowseRequest{own(head->srv), head->id, own(*nick), static_cast<std::uint32_t>(*max),
                            own(*target)};
}

// srv request_id entry (9041 with a browse entry, 9051 with a search entry).
template <class Message, auto ReadEntry> Decoded query_result(Cursor& c) {
  const auto head = request(c);
  auto entry = head ? ReadEntry(c) : std::nullopt;
  if (!entry) {
    return std::nullopt;
  }
  return Message{own(head->srv), head->id, std::move(*entry)};
}

Decoded browse_end(Cursor& c) {
  const auto head = request(c);
  const auto code = head ? c.number(255) : std::nullopt;
  const auto nick = code ? c.token() : std::nullopt;
  const auto count = nick ? c.number(UINT32_MAX, true) : std::nullopt;
  if (!count) {
    return std::nullopt;
  }
  return GuildBrowseEnd{own(head->srv), head->id, static_cast<std::uint8_t>(*code), own(*nick),
                        static_cast<std::uint32_t>(*count)};
}

Decoded query_cancel(Cursor& c) {
  const auto head = request(c, true);
  if (!head) {
    return std::nullopt;
  }
  return GuildQueryCancel{own(head->srv), head->id};
}

Decoded search_request(Cursor& c) {
  const auto head = request(c);
  const auto nick = head ? c.token() : std::nullopt;
  const auto max = nick ? c.number(1000) : std::nullopt;
  if (!max || *max == 0) {
    return std::nullopt;
  }
  const std::string_view query = c.rest();
  if (query.empty() || encoding::has_ascii_control(query)) {
    return std::nullopt;
  }
  return GuildSearchRequest{own(head->srv), head->id, own(*nick), static_cast<std::uint32_t>(*max),
                            own(query)};
}

Decoded search_end(Cursor& c) {
  const auto head = request(c);
  const auto code = head ? c.number(255) : std::nullopt;
  const auto count = code ? c.number(UINT32_MAX, true) : std::nullopt;
  if (!count) {
    return std::nullopt;
  }
  return GuildSearchEnd{own(head->srv), head->id, static_cast<std::uint8_t>(*code),
                        static_cast<std::uint32_t>(*count)};
}

template <class Message> Decoded transfer_ack(Cursor& c) {
  const auto srv = c.server_name();
  const auto to = srv ? c.token() : std::nullopt;
  auto entry = to ? guild_line::read_transfer_entry(c) : std::nullopt;
  if (!entry) {
    return std::nullopt;
  }
  return Message{own(*srv), own(*to), std::move(*entry)};
}

Decoded upload_failed(Cursor& c) {
  const auto srv = c.server_name();
  const auto to = srv ? c.token() : std::nullopt;
  const auto code = to ? c.number(255) : std::nullopt;
  const auto from = code ? c.token() : std::nullopt;
  const auto filename = from ? c.quoted_tail() : std::nullopt;
  if (!filename) {
    return std::nullopt;
  }
  return GuildUploadFailed{own(*srv), own(*to), static_cast<std::uint8_t>(*code), own(*from),
                           own(*filename)};
}

Decoded relayed(Cursor& c) {
  const auto srv = c.server_name();
  const auto type = srv ? c.number(UINT16_MAX) : std::nullopt;
  const auto nick = type ? c.token() : std::nullopt;
  const auto ip = nick ? c.number(UINT32_MAX) : std::nullopt;
  const auto port = ip ? c.number(UINT16_MAX) : std::nullopt;
  if (!port) {
    return std::nullopt;
  }
  return GuildRelayedMessage{own(*srv),
                             static_cast<std::uint16_t>(*type),
                             own(*nick),
                             static_cast<std::uint32_t>(*ip),
                             static_cast<std::uint16_t>(*port),
                             own(c.rest())};
}

Decoded relay_failure(Cursor& c) {
  const auto srv = c.server_name();
  const auto type = srv ? c.number(UINT16_MAX) : std::nullopt;
  const auto sender = type ? c.token() : std::nullopt;
  const auto target = sender ? c.token() : std::nullopt;
  const auto code = target ? c.number(255, true) : std::nullopt;
  if (!code) {
    return std::nullopt;
  }
  return GuildRelayFailure{own(*srv), static_cast<std::uint16_t>(*type), own(*sender), own(*target),
                           static_cast<std::uint8_t>(*code)};
}

} // namespace
} // namespace guild_decoding

bool is_known_guild_type(std::uint16_t type) noexcept {
  return std::find(std::begin(kGuildMessageTypes), std::end(kGuildMessageTypes), type) !=
         std::end(kGuildMessageTypes);
}

std::optional<GuildMessage> decode_guild_message(std::uint16_t type, std::string_view text) {
  guild_line::Cursor c(text);
  switch (type) {
  case wire(MessageType::GuildHello):
    return guild_decoding::hello(c);
  case wire(MessageType::GuildHelloReply):
    return guild_decoding::hello_reply(c);
  case wire(MessageType::GuildProof):
    return guild_decoding::proof<GuildProof>(c);
  case wire(MessageType::GuildProofReply):
    return guild_decoding::proof<GuildProofReply>(c);
  case wire(MessageType::GuildPing):
    return guild_decoding::ping<GuildPing>(c);
  case wire(MessageType::GuildPong):
    return guild_decoding::ping<GuildPong>(c);
  case wire(MessageType::GuildClose):
    return guild_decoding::close(c);
  case wire(MessageType::GuildPeerError):
    return guild_decoding::peer_error(c);
  case wire(MessageType::GuildClusterServers):
    return guild_decoding::cluster(c);
  case wire(MessageType::GuildUserAnnounce):
    return guild_decoding::user(c);
  case wire(MessageType::GuildUserDeparture):
    return guild_decoding::departure(c);
  case wire(MessageType::GuildUserSyncComplete):
    return guild_decoding::sync_complete(c);
  case wire(MessageType::GuildChannelJoin):
    return guild_decoding::membership<GuildChannelJoin>(c);
  case wire(MessageType::GuildChannelPart):
    return guild_decoding::membership<GuildChannelPart>(c);
  case wire(MessageType::GuildChannelText):
    return guild_decoding::two_tokens_then<GuildChannelText, false>(c);
  case wire(MessageType::GuildChannelEmote):
    return guild_decoding::two_tokens_then<GuildChannelEmote, true>(c);
  case wire(MessageType::GuildChannelTopic):
    return guild_decoding::topic(c);
  case wire(MessageType::GuildPrivateMessage):
    return guild_decoding::two_tokens_then<GuildPrivateMessage, false>(c);
  case wire(MessageType::GuildPrivateMessageFailure):
    return guild_decoding::private_message_failure(c);
  case wire(MessageType::GuildBrowseRequest):
    return guild_decoding::browse_request(c);
  case wire(MessageType::GuildBrowseResult):
    return guild_decoding::query_result<GuildBrowseResult, guild_line::read_browse_entry>(c);
  case wire(MessageType::GuildBrowseEnd):
    return guild_decoding::browse_end(c);
  case wire(MessageType::GuildQueryCancel):
    return guild_decoding::query_cancel(c);
  case wire(MessageType::GuildSearchRequest):
    return guild_decoding::search_request(c);
  case wire(MessageType::GuildSearchResult):
    return guild_decoding::query_result<GuildSearchResult, guild_line::read_search_entry>(c);
  case wire(MessageType::GuildSearchEnd):
    return guild_decoding::search_end(c);
  case wire(MessageType::GuildDownloadRequest):
    return guild_decoding::two_tokens_then<GuildDownloadRequest, true>(c);
  case wire(MessageType::GuildDownloadAck):
    return guild_decoding::transfer_ack<GuildDownloadAck>(c);
  case wire(MessageType::GuildFirewalledDownloadRequest):
    return guild_decoding::two_tokens_then<GuildFirewalledDownloadRequest, true>(c);
  case wire(MessageType::GuildUploadAccepted):
    return guild_decoding::two_tokens_then<GuildUploadAccepted, true>(c);
  case wire(MessageType::GuildFirewalledDownloadAck):
    return guild_decoding::transfer_ack<GuildFirewalledDownloadAck>(c);
  case wire(MessageType::GuildUploadFailed):
    return guild_decoding::upload_failed(c);
  case wire(MessageType::GuildRelayedMessage):
    return guild_decoding::relayed(c);
  case wire(MessageType::GuildRelayFailure):
    return guild_decoding::relay_failure(c);
  default: return std::nullopt;
  }
}

GuildFrameOutcome decode_guild_frame(std::uint16_t type, std::string_view payload) {
  if (!kGuildTypes.holds(type)) {
    return GuildNotGuild{type};
  }
  if (!is_known_guild_type(type)) {
    return GuildUnknownType{type};
  }
  if (!encoding::is_valid_utf8(payload)) {
    return GuildMalformed{type};
  }
  auto message = decode_guild_message(type, payload);
  if (!message) {
    return GuildMalformed{type};
  }
  return std::move(*message);
}

} // namespace kestrum::protocol
