/*
 * Builds the rows of the registered user, linked server and channel lists from stored summaries,
 * and measures how large a channel's MOTD and topic would be on the wire. The builders do no
 * lookups: level names and the payload limit are handed in by the caller. The channel builder
 * calls the two size functions once per text encoding and keeps the larger result.
 */
#include "admin/management/management_row_builders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/registry/channel_member_lines.hpp"
#include "core/uuid.hpp"
#include "documents/admin_api/admin_api_words.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/links/linked_server_values.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

// Calls `measure` with false for CP932 and true for UTF-8. With 30 and 40 the answer is 40; with
// only one size known, that one; with neither, none.
template <class Measure>
std::optional<std::uint64_t> larger_of_both_encodings(Measure measure) {
  const std::optional<std::uint64_t> cp932 = measure(false);
  const std::optional<std::uint64_t> utf8 = measure(true);
  if (!cp932) {
    return utf8;
  }
  return utf8 ? std::max(*cp932, *utf8) : cp932;
}

// A level beyond the table takes its last word instead of reading past the end.
std::string_view channel_level_word(std::uint64_t level) {
  const auto& words = JsonWords<ChannelLevelWord>::words;
  return words[std::min<std::uint64_t>(level, words.size() - 1)];
}

} // namespace

std::optional<std::uint64_t> channel_motd_payload_size(std::string_view channel,
                                                       std::string_view motd, bool utf8) {
  // Counted as the join would frame each line ("<channel> Server <line>"), so a line too
  // long for any frame is measured rather than left out.
  constexpr std::string_view kSender = "Server";
  // The name is encoded strictly, and without an encoded name there is no size to give in this
  // encoding.
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  if (!name) {
    return std::nullopt;
  }
  // Stays empty when the MOTD has no lines, which a caller can tell from a size of 0.
  std::optional<std::uint64_t> largest;
  for (const std::string& line : channel_motd_lines(motd)) {
    // Channel, space, sender, space, line: a 5-byte name and a 20-byte line give 5 + 1 + 6 + 1 +
    // 20 = 33.
    const std::uint64_t size = name->view().size() + 1 + kSender.size() + 1 +
                               protocol::encode_session_text(utf8, line).size();
    // Each line travels in a frame of its own, so the longest one counts and not the sum.
    largest = std::max(largest.value_or(0), size);
  }
  return largest;
}

std::optional<std::uint64_t> channel_topic_payload_size(std::string_view channel,
                                                        std::string_view topic, bool utf8) {
  // Counted, not framed: a topic too long for any frame has no frame to measure, and
  // would otherwise pass the size check it fails the most.
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  if (!name) {
    return std::nullopt;
  }
  // No sender here: a 5-byte name and a 20-byte topic give 5 + 1 + 20 = 26. An empty topic still
  // counts the name and the space.
  return name->view().size() + 1 + protocol::encode_session_text(utf8, topic).size();
}

RegisteredUserRow build_registered_user_row(const RegisteredUserPageRow& account,
                                            std::string level_name) {
  RegisteredUserRow row;
  Uuid id;
  id.bytes = account.id;
  row.id = uuid_simple_upper(id);
  row.username = account.username;
  row.level_name = std::move(level_name);
  row.level = account.level;
  // An account without a stored balance is shown with 0 points.
  row.point_balance = account.point_balance.value_or(0);
  row.transfer = RegisteredTransferFigures{account.downloads, account.uploads};
  row.last_ip_address = last_addresses_text(account.last_ipv4, account.last_ipv6);
  row.last_visit_utc = account.last_seen_utc;
  row.online_rate = account.online_rate;
  row.is_friend = account.friend_account;
  // Muzzle and cloak share one field of state bits, so each is masked out and tested by itself.
  row.muzzled = (account.state_bits & kMuzzledStateBit) != 0;
  row.cloaked = (account.state_bits & kCloakedStateBit) != 0;
  row.password_unset = account.empty_legacy_password;
  return row;
}

LinkedServerRow build_linked_server_row(const LinkedServerSummary& server) {
  LinkedServerRow row;
  // The brackets keep a colon inside the host name apart from the one before the port; "hub" with
  // port 8888 gives "[hub]:8888".
  row.id = "[" + server.hostname + "]:" + std::to_string(server.port);
  row.hostname = server.hostname;
  row.port = server.port;
  const StoredLinkOptions& options = server.options;
  row.auth_mode = std::string(link_auth_word(options.auth_mode));
  row.comment = server.comment;
  row.enabled = server.enabled;
  row.has_password = server.has_password;
  row.lan_override_ip = server.lan_override_ip;
  row.compression_mode = std::string(link_compression_word(options.compression_mode));
  row.auto_reconnect = options.auto_reconnect;
  // Negative values are raised to 0 before the cast, since -5 would otherwise turn into
  // 18446744073709551611.
  row.reconnect_seconds =
      static_cast<std::uint64_t>(std::max<std::int64_t>(options.reconnect_seconds, 0));
  row.redirect_target = options.redirect_target;
  row.tls_fingerprint = server.tls_fingerprint;
  return row;
}

ChannelRow build_channel_row(const ChannelSummary& channel, std::string level_name,
                             std::uint64_t payload_limit) {
  ChannelRow row;
  // A channel has no separate id: its name serves as both.
  row.id = channel.name;
  row.name = channel.name;
  row.capacity = channel.member_limit;
  row.required_level_name = std::move(level_name);
  row.required_level = std::string(channel_level_word(channel.min_level));
  // Read from the summary's own field, while the private flag within `state` comes from the mode
  // bits.
  row.is_private = channel.is_private;
  row.member_count = channel.member_count;
  // Filled by position with five booleans, so the order must follow the members of
  // ChannelStateFlags; a swapped pair would still compile.
  row.state = ChannelStateFlags{(channel.modes & ChannelModes::kRegistered) != 0,
                                (channel.modes & ChannelModes::kModerated) != 0,
                                (channel.modes & ChannelModes::kPrivate) != 0,
                                (channel.modes & ChannelModes::kTopic) != 0, channel.anonymous};
  row.topic = channel.topic;
  row.motd = channel.motd;
  row.motd_editable = channel.locally_defined;
  // The larger encoding is the one that meets the limit first. The size and `payload_limit` are
  // only reported side by side; nothing is refused here.
  row.motd_payload_size = larger_of_both_encodings(
      [&](bool utf8) { return channel_motd_payload_size(channel.name, channel.motd, utf8); });
  row.topic_payload_size = larger_of_both_encodings(
      [&](bool utf8) { return channel_topic_payload_size(channel.name, channel.topic, utf8); });
  row.payload_limit = payload_limit;
  row.bans = channel.bans;
  row.operators = channel.operators;
  row.voices = channel.voices;
  return row;
}

} // namespace kestrum
