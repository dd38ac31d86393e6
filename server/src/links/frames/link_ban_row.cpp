/*
 * Converts ban entries between link messages and LinkBanRow. Both decoders check the message type,
 * split the payload into tokens and let ban_head fill the four leading fields, then differ in how
 * they read the rest. build_link_ban_pair goes the other way and writes an absent user or address
 * as a star again.
 */
#include "links/frames/link_ban_row.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "links/frames/link_payload_tokens.hpp"
#include "links/frames/server_publication.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;

constexpr std::size_t kFullBanFields = 8;
constexpr std::size_t kShortBanFields = 4;

// A bad number costs only its own value: the row is still decoded, with 0 in that place.
std::int64_t lenient_i64(std::string_view text) {
  return protocol::parse_signed_decimal(text, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max())
      .value_or(0);
}

// Only these exact texts count as any address; a partial pattern such as "10.*.*.*" stays a real
// mask.
bool means_any_address(std::string_view address) noexcept {
  return address.empty() || address == "*" || address == "*.*" || address == "*.*.*" ||
         address == "*.*.*.*";
}

std::optional<std::string> named(std::string_view part) {
  if (part == "*") {
    return std::nullopt;
  }
  return std::string(part);
}

// Fields 1 to 4 of either form.
LinkBanRow ban_head(std::vector<std::string>& f) {
  // Callers must have checked for at least four fields. The admin text is moved out of `f`, so
  // that element must not be read afterwards.
  SplitBanMask mask = split_ban_mask(f[0]);
  LinkBanRow row;
  row.user_mask = std::move(mask.user);
  row.address_mask = std::move(mask.address);
  row.admin = std::move(f[1]);
  row.banned_at = lenient_i64(f[2]);
  row.expires_at = lenient_i64(f[3]);
  return row;
}

} // namespace

SplitBanMask split_ban_mask(std::string_view mask) {
  std::string_view user;
  std::string_view address;
  // The "!" is looked for before the dot, so "a.b!*" names user "a.b" with any address, while a
  // bare "a.b" is an address. "bob!" leaves the address empty, which the check further down turns
  // into any.
  if (const std::size_t bang = mask.find('!'); bang != std::string_view::npos) {
    user = mask.substr(0, bang);
    if (user.empty()) {
      user = "*";
    }
    address = mask.substr(bang + 1);
  } else if (mask.empty()) {
    user = "*";
    address = "*";
  } else if (mask.find('.') != std::string_view::npos) {
    user = "*";
    address = mask;
  } else {
    user = mask;
    address = "*";
  }
  if (means_any_address(address)) {
    address = "*";
  }
  return SplitBanMask{named(user), named(address)};
}

std::optional<LinkBanRow> decode_link_ban_row(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::LinkBanRow)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  // The count must match exactly, so a reason that splits into several tokens makes the row fail
  // here instead of being cut short.
  if (!fields || fields->size() != kFullBanFields) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  LinkBanRow row = ban_head(f);
  row.last_attempt = lenient_i64(f[4]);
  row.using_value = std::move(f[5]);
  row.tries = lenient_i64(f[6]);
  row.reason = std::move(f[7]);
  return row;
}

std::optional<LinkBanRow> decode_link_ban_row_short(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::LinkBanRow)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  auto fields = decode_payload_tokens(utf8, payload);
  if (!fields || fields->size() < kShortBanFields) {
    return std::nullopt;
  }
  LinkBanRow row = ban_head(*fields);
  // The reason is cut from the raw payload, not rebuilt from the later tokens, so it may hold any
  // number of words. Those bytes are still in the link's encoding and need decoding of their own.
  if (const auto tail = protocol::payload_tail_after_tokens(payload, kShortBanFields)) {
    auto reason = protocol::decode_session_text(utf8, tail->in(payload));
    if (!reason) {
      return std::nullopt;
    }
    row.reason = std::move(*reason);
  }
  return row;
}

std::optional<std::pair<LinkFrame, LinkFrame>>
build_link_ban_pair(std::string_view name, const LinkBanRow& ban, bool utf8) {
  auto kick = encode_link_name_message(name, utf8);
  if (!kick) {
    return std::nullopt;
  }
  // With no user and address "10.0.0.*", the line starts "*!10.0.0.*". split_ban_mask reads that
  // back as the same absent user and address.
  std::string line = ban.user_mask.value_or("*");
  line += '!';
  line += ban.address_mask.value_or("*");
  line += ' ';
  line += quote_protocol_word(ban.admin);
  line += ' ';
  // The format_int temporary lives until the end of the statement, so its c_str() is valid while
  // it is appended.
  line += fmt::format_int(ban.banned_at).c_str();
  line += ' ';
  line += fmt::format_int(ban.expires_at).c_str();
  line += ' ';
  line += ban.reason;
  // The pair is all or nothing: if this line cannot be encoded, the name message already built is
  // dropped too.
  auto notice = protocol::encode_session_bytes_strict(line, utf8);
  if (!notice) {
    return std::nullopt;
  }
  return std::pair{std::move(*kick),
                   LinkFrame{protocol::wire(MessageType::LinkBanLine), std::move(*notice)}};
}

} // namespace kestrum
