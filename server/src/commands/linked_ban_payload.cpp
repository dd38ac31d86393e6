#include "commands/linked_ban_payload.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "persistence/access/ban_masks.hpp"
#include "persistence/access/ban_times.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

using ReadKind = LinkedBanRead::Kind;

// An optional sign ("+", or "-" when `signed_word`) and decimal digits only.
template <class Int>
std::optional<Int> parse_number_word(std::string_view word, bool signed_word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || (signed_word && word.front() == '-'))) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Int value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return negative ? static_cast<Int>(-value) : value;
}

// A ban of `target` with its times; none when a time cannot be written.
std::optional<NewBan> ban_of(std::string_view target, std::string admin, std::string reason,
                             std::int64_t banned_at, std::optional<std::int64_t> expires_at) {
  const BanMaskPair masks = parse_ban_mask(target);
  NewBan ban;
  if (masks.user_mask != "*") {
    ban.username = masks.user_mask;
  }
  if (masks.address_mask != "*") {
    ban.ip_address = masks.address_mask;
  }
  ban.admin = std::move(admin);
  ban.reason = std::move(reason);
  ban.banned_at = banned_at;
  auto banned_text = format_utc_timestamp(banned_at);
  if (!banned_text) {
    return std::nullopt;
  }
  ban.banned_at_utc = std::move(*banned_text);
  if (expires_at) {
    auto expires_text = format_utc_timestamp(*expires_at);
    if (!expires_text) {
      return std::nullopt;
    }
    ban.expires_at = expires_at;
    ban.expires_at_utc = std::move(*expires_text);
  }
  return ban;
}

LinkedBanRead store_read(std::optional<NewBan> ban) {
  LinkedBanRead read;
  if (ban) {
    read.kind = ReadKind::Store;
    read.ban = std::move(ban);
  }
  return read;
}

LinkedBanRead read_recorded_ban(std::string_view payload, const protocol::TokenList& words,
                                std::int64_t now) {
  const auto banned_at = parse_number_word<std::uint64_t>(words[2].in(payload), false);
  const auto expires_at = parse_number_word<std::uint64_t>(words[3].in(payload), false);
  if (!banned_at || !expires_at) {
    return {};
  }
  if (*banned_at == 0 || (*expires_at != 0 && *expires_at < static_cast<std::uint64_t>(now))) {
    return LinkedBanRead{.kind = ReadKind::Nothing}; // nothing recorded, or run out already
  }
  if (*banned_at > static_cast<std::uint64_t>(kMaxUtcTimestamp) ||
      *expires_at > static_cast<std::uint64_t>(kMaxUtcTimestamp)) {
    return {};
  }
  // The rest after the fourth word (past its closing quote when it was quoted); a rest
  // that is one quoted word is that word.
  std::size_t rest = words[3].end;
  if (rest < payload.size() && payload[rest] == '"') {
    ++rest;
  }
  std::string_view reason = payload.substr(std::min(rest, payload.size()));
  reason.remove_prefix(std::min(reason.find_first_not_of(' '), reason.size()));
  if (words.size() == 5 && reason.size() == words[4].in(payload).size() + 2 &&
      reason.front() == '"') {
    reason = words[4].in(payload);
  }
  return store_read(ban_of(words[0].in(payload), std::string(words[1].in(payload)), std::string(reason),
                       static_cast<std::int64_t>(*banned_at),
                       *expires_at == 0
                           ? std::nullopt
                           : std::optional<std::int64_t>(static_cast<std::int64_t>(*expires_at))));
}

LinkedBanRead read_timed_ban(std::string_view payload, const protocol::TokenList& words,
                             std::int64_t now) {
  const auto duration = parse_number_word<std::int64_t>(words[2].in(payload), true);
  if (!duration || *duration < 1) {
    return LinkedBanRead{.kind = ReadKind::Nothing};
  }
  std::string target(words[0].in(payload));
  std::string server(words[1].in(payload));
  std::string reason(words[3].in(payload));
  const std::int64_t expires_at = now > kMaxUtcTimestamp - *duration ? kMaxUtcTimestamp : now + *duration;
  LinkedBanRead read = store_read(ban_of(target, "server: " + server, std::move(reason), now, expires_at));
  read.timed = true;
  read.target = std::move(target);
  read.server = std::move(server);
  read.duration = static_cast<std::uint64_t>(*duration);
  return read;
}

} // namespace

LinkedBanRead read_linked_ban(std::uint16_t message_type, std::string_view payload, std::int64_t now) {
  const protocol::TokenList words = protocol::tokenize_payload(payload);
  switch (message_type) {
  case wire(MessageType::LinkBanLine):
    return words.size() < 4 ? LinkedBanRead{} : read_recorded_ban(payload, words, now);
  case wire(MessageType::LinkTimedBan):
    return words.size() < 4 ? LinkedBanRead{} : read_timed_ban(payload, words, now);
  case wire(MessageType::LinkBanAttempt):
    if (words.size() < 2) {
      return {};
    }
    return LinkedBanRead{.kind = ReadKind::Attempt,
                         .user = std::string(words[0].in(payload)),
                         .address = std::string(words[1].in(payload))};
  default:
    return {};
  }
}

} // namespace kestrum
