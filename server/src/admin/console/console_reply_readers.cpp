/*
 * Turns the encoded frames sent back to the console user into documents and verdicts the web
 * routes can answer with. Frames are opened by read_console_frame and then chosen by message type,
 * and one that does not fit is passed over instead of failing the whole answer. Only
 * ConsoleBrowseCollector keeps state, building up its document from call to call; the other
 * readers work from their arguments alone.
 */
#include "admin/console/console_reply_readers.hpp"

#include <utility>

#include "core/text_trim.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "service/console_frame_events.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

constexpr std::size_t kWhoisShortFields = 10;
constexpr std::size_t kWhoisLongFields = 17;
constexpr std::size_t kWhoisOfflineFields = 3;
constexpr std::size_t kBrowseEntryFields = 7;

std::optional<std::string> readable_error(std::string_view payload, bool utf8) {
  return protocol::decode_session_text(utf8, payload);
}

// Needs at least kWhoisShortFields fields, which parse_whois_reply checks first, and moves strings
// out of `f`, so the caller must not read them afterwards.
admin_api::WhoisDocument online_whois(std::vector<std::string>& f) {
  admin_api::WhoisDocument d;
  d.online = true;
  d.name = std::move(f[0]);
  d.level = std::move(f[1]);
  d.online_seconds = parse_console_number(f[2]);
  d.channels = std::string(trim_white_space(f[3]));
  d.status = std::move(f[4]);
  d.shared = parse_console_number(f[5]);
  d.downloads = parse_console_number(f[6]);
  d.uploads = parse_console_number(f[7]);
  // The bound makes the narrowing cast lossless: "255" is stored, while "256" gives no number and
  // leaves speed as it was.
  if (const auto speed = parse_console_number(f[8], UINT8_MAX)) {
    d.speed = static_cast<std::uint8_t>(*speed);
  }
  d.software = std::move(f[9]);
  // Field 16 is the highest index read, hence 17 fields. A reply with 10 to 16 fields is handled
  // as the short form and its extra fields are ignored.
  if (f.size() >= kWhoisLongFields) {
    d.total_downloads = parse_console_number(f[10]);
    d.total_uploads = parse_console_number(f[11]);
    d.ip = std::move(f[12]);
    d.connecting_port = std::move(f[13]);
    d.data_port = std::move(f[14]);
    d.server = std::move(f[16]);
  }
  return d;
}

} // namespace

ConsoleReplyVerdict examine_console_reply(std::span<const protocol::SharedBytes> frames, bool utf8) {
  ConsoleReplyVerdict verdict;
  for (const protocol::SharedBytes& bytes : frames) {
    const std::optional<ConsoleFrameView> frame = read_console_frame(bytes.view());
    if (!frame) {
      continue;
    }
    if (frame->is(MessageType::ChannelJoinAck)) {
      verdict.acknowledged = true;
    } else if (frame->is(MessageType::ErrorMessage)) {
      // Set even when the text does not decode, so an unreadable error still counts as one. If the
      // first error is unreadable and the second reads, the text is the second's.
      verdict.error_seen = true;
      if (!verdict.error_text) {
        verdict.error_text = readable_error(frame->payload, utf8);
      }
    }
  }
  return verdict;
}

std::optional<admin_api::WhoisDocument> parse_whois_reply(std::string_view bytes, bool utf8) {
  const std::optional<ConsoleFrameView> frame = read_console_frame(bytes);
  if (!frame || (!frame->is(MessageType::WhoisReply) && !frame->is(MessageType::WhowasReply))) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> fields = decode_payload_tokens(utf8, frame->payload);
  if (!fields) {
    return std::nullopt;
  }
  if (frame->is(MessageType::WhoisReply)) {
    if (fields->size() < kWhoisShortFields) {
      return std::nullopt;
    }
    return online_whois(*fields);
  }
  if (fields->size() < kWhoisOfflineFields) {
    return std::nullopt;
  }
  admin_api::WhoisDocument d;
  d.name = std::move((*fields)[0]);
  d.level = std::move((*fields)[1]);
  d.last_seen = parse_console_number((*fields)[2]);
  return d;
}

std::optional<admin_api::WhoisDocument>
first_whois_reply(std::span<const protocol::SharedBytes> frames, bool utf8) {
  for (const protocol::SharedBytes& frame : frames) {
    if (std::optional<admin_api::WhoisDocument> document = parse_whois_reply(frame.view(), utf8)) {
      return document;
    }
  }
  return std::nullopt;
}

std::optional<admin_api::BrowseFileRow> parse_browse_entry(std::string_view bytes, bool utf8) {
  const std::optional<ConsoleFrameView> frame = read_console_frame(bytes);
  if (!frame || !frame->is(MessageType::BrowseResult)) {
    return std::nullopt;
  }
  const std::string_view payload = frame->payload;
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  if (tokens.size() < kBrowseEntryFields) {
    return std::nullopt;
  }
  // Tokens are resolved against the same payload they were cut from. Only the file name is decoded
  // as text; fields 0 and 2 are not looked at.
  std::optional<std::string> filename = protocol::decode_session_text(utf8, tokens[1].in(payload));
  const auto size = parse_console_number(tokens[3].in(payload));
  const auto bitrate = parse_console_number(tokens[4].in(payload));
  const auto frequency = parse_console_number(tokens[5].in(payload));
  const auto seconds = parse_console_number(tokens[6].in(payload));
  // Unlike a whois document, a row is all or nothing: one unreadable number drops it.
  if (!filename || !size || !bitrate || !frequency || !seconds) {
    return std::nullopt;
  }
  // The order here is not the wire order, where size comes before bitrate. Four members are
  // numbers, so a swap could go unnoticed by the compiler.
  return admin_api::BrowseFileRow{*bitrate, std::move(*filename), *frequency, *seconds, *size};
}

bool ConsoleBrowseCollector::take(std::string_view bytes) {
  const std::optional<ConsoleFrameView> frame = read_console_frame(bytes);
  if (!frame) {
    return false;
  }
  if (frame->is(MessageType::ErrorMessage)) {
    if (!document_.message) {
      document_.message = readable_error(frame->payload, utf8_);
    }
    // An error does not end the browse; the caller keeps feeding frames until the end frame, or
    // until its own limit.
    return false;
  }
  if (frame->is(MessageType::BrowseEnd)) {
    document_.complete = true;
    return true;
  }
  // With 20000 entries held, the next result is not even parsed, but errors and the end frame are
  // still handled above.
  if (document_.files.size() < kConsoleBrowseMaxEntries) {
    if (std::optional<admin_api::BrowseFileRow> entry = parse_browse_entry(bytes, utf8_)) {
      document_.files.push_back(std::move(*entry));
    }
  }
  return false;
}

} // namespace kestrum
