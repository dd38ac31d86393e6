/*
 * Turns two plain records of counts into lists of reply lines. The statistics reply first formats
 * its figures as text, then fills protocol texts in the requested language; the debug reply uses
 * fixed labels and needs no language. Both work from the record alone and keep no state between
 * calls. The arithmetic is on unsigned integers, so fractions are cut off and not rounded.
 */
#include "observability/server_stats_reply.hpp"

#include <fmt/format.h>

#include "core/saturating_count.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

std::string plain(std::uint64_t value) {
  return std::to_string(value);
}

// No users gives an average of 0 instead of a division by zero; otherwise the quotient is
// truncated, so 7 files for 2 users give 3.
std::uint64_t per_user(std::uint64_t amount, std::uint64_t users) {
  return users == 0 ? 0 : amount / users;
}

std::string render(ProtocolTextKey key, ProtocolLanguage language,
                   std::initializer_list<TextArg> args) {
  return render_protocol_text(key, language, args);
}

} // namespace

std::string dotted_number(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where the digits still to come form whole groups of three. For 1234567 that is
    // before index 1 (6 left) and index 4 (3 left); the test on i keeps a dot from leading a
    // number such as 123456.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back('.');
    }
    out.push_back(digits[i]);
  }
  return out;
}

std::string dotted_gigabytes(std::uint64_t bytes) {
  return dotted_number(bytes >> 30);
}

std::string uptime_text(std::uint64_t seconds, ProtocolLanguage language) {
  const auto unit = [language](ProtocolTextKey key) {
    return std::string(lookup_protocol_text(key, language).text());
  };
  // The text grows from the right, minutes first and larger units put in front. For 93780 seconds
  // the minutes are 1563 % 60 = 3, the hours 26 % 24 = 2 and the days 1. The parts are joined with
  // nothing between them, so any separator has to come from the unit texts.
  std::string text = plain(seconds / 60 % 60) + unit(ProtocolTextKey::STATS_UPTIME_MINUTES);
  // This test and the next look at the whole uptime, not at the part's own value, so exactly one
  // day still shows 0 hours and 0 minutes.
  if (seconds >= 3600) {
    text = plain(seconds / 3600 % 24) + unit(ProtocolTextKey::STATS_UPTIME_HOURS) + text;
  }
  if (seconds >= 86400) {
    text = plain(seconds / 86400) + unit(ProtocolTextKey::STATS_UPTIME_DAYS) + text;
  }
  return text;
}

std::string last_minute_rate_text(std::uint64_t bytes) {
  // 61440 is 60 seconds times 1024 bytes and 6144 is a tenth of that, so the second quotient
  // counts tenths and % 10 keeps its last digit. 100000 bytes give 1 and 16 % 10 = 6, so "1.6".
  return plain(bytes / 61440) + "." + plain(bytes / 6144 % 10);
}

std::vector<std::string> build_server_stats_reply(const ServerStatsRecord& r,
                                                  ProtocolLanguage language) {
  using Key = ProtocolTextKey;
  // User, socket and server counts and the file averages are written without dots; the other
  // counts are dotted.
  const std::string local_users = plain(r.local_users);
  const std::string local_max = plain(r.local_max_users);
  const std::string local_files = dotted_number(r.local_files);
  const std::string local_gb = dotted_gigabytes(r.local_bytes);
  const std::string local_avg_files = plain(per_user(r.local_files, r.local_users));
  // Bytes are cut to whole GiB before the division, so 3 GiB shared by 4 users shows 0.
  const std::string local_avg_gb = dotted_number(per_user(r.local_bytes >> 30, r.local_users));
  const std::string network_users = plain(r.network_users);
  const std::string network_max = plain(r.network_max_users);
  const std::string network_files = dotted_number(r.network_files);
  const std::string network_gb = dotted_gigabytes(r.network_bytes);
  const std::string network_avg_files = plain(per_user(r.network_files, r.network_users));
  const std::string network_avg_gb =
      dotted_number(per_user(r.network_bytes >> 30, r.network_users));
  const std::string peak_local_users = plain(r.peak_local_users);
  const std::string peak_network_users = plain(r.peak_network_users);
  const std::string peak_local_files = dotted_number(r.peak_local_files);
  const std::string peak_network_files = dotted_number(r.peak_network_files);
  const std::string peak_local_gb = dotted_gigabytes(r.peak_local_bytes);
  const std::string peak_network_gb = dotted_gigabytes(r.peak_network_bytes);
  const std::string connections = dotted_number(r.connections);
  const std::string transfers = dotted_number(r.transfers);
  const std::string searches = dotted_number(r.searches);
  const std::string successful = dotted_number(r.successful_searches);
  const std::string hits = dotted_number(r.hits);
  const std::string browses = dotted_number(r.browses);
  const std::string files_browsed = dotted_number(r.files_browsed);
  const std::string sockets = plain(r.sockets);
  const std::string servers = plain(r.linked_servers);
  const std::string uptime = uptime_text(r.uptime_seconds, language);
  const std::string bytes_in = dotted_number(r.bytes_in);
  const std::string bytes_out = dotted_number(r.bytes_out);
  const std::string kb_in = last_minute_rate_text(r.bytes_in_last_minute);
  const std::string kb_out = last_minute_rate_text(r.bytes_out_last_minute);

  // The order here is the order of the reply's lines, which end with a line holding a single dot.
  return {
      render(Key::STATS_TITLE, language, {{"server_name", r.server_name}, {"version", r.version}}),
      render(Key::STATS_LOCAL, language,
             {{"users", local_users},
              {"max_users", local_max},
              {"files", local_files},
              {"gigabytes", local_gb}}),
      render(Key::STATS_LOCAL_AVERAGE, language,
             {{"files", local_avg_files}, {"gigabytes", local_avg_gb}}),
      render(Key::STATS_NETWORK, language,
             {{"users", network_users},
              {"max_users", network_max},
              {"files", network_files},
              {"gigabytes", network_gb}}),
      render(Key::STATS_NETWORK_AVERAGE, language,
             {{"files", network_avg_files}, {"gigabytes", network_avg_gb}}),
      render(Key::STATS_MAX_USERS, language,
             {{"local", peak_local_users}, {"network", peak_network_users}}),
      render(Key::STATS_MAX_FILES, language,
             {{"local", peak_local_files}, {"network", peak_network_files}}),
      render(Key::STATS_MAX_SIZE, language,
             {{"local", peak_local_gb}, {"network", peak_network_gb}}),
      render(Key::STATS_CONNECTIONS, language,
             {{"connections", connections}, {"transfers", transfers}}),
      render(Key::STATS_SEARCHES, language,
             {{"searches", searches}, {"successful", successful}, {"hits", hits}}),
      render(Key::STATS_BROWSES, language, {{"browses", browses}, {"files", files_browsed}}),
      render(Key::STATS_SOCKETS, language, {{"sockets", sockets}}),
      render(Key::STATS_SERVERS, language, {{"servers", servers}}),
      render(Key::STATS_UPTIME, language, {{"uptime", uptime}}),
      render(Key::STATS_BANDWIDTH, language, {{"bytes_in", bytes_in}, {"bytes_out", bytes_out}}),
      render(Key::STATS_LAST_MINUTE, language, {{"kb_in", kb_in}, {"kb_out", kb_out}}),
      ".",
  };
}

std::vector<std::string> build_admin_debug_reply(const AdminDebugRecord& r) {
  // Saturates at the largest u64 instead of wrapping round to a small count.
  const std::uint64_t online = saturating_add(r.local_users, r.remote_users);
  const std::string& address = r.ipv4_address;
  const bool private_address = (address.size() >= 4 && address.starts_with("127.")) ||
                               address.starts_with("10.") ||
                               (address.size() >= 8 && address.starts_with("192.168."));
  return {
      fmt::format("DB_Online Items = {}", online),
      fmt::format("DB_Local.Count = {}", r.local_users),
      fmt::format("DB_Local.Capacity = {}", r.local_capacity),
      fmt::format("DB_Servers.Count = {}", r.stored_servers),
      fmt::format("DB_Registered Items = {}", r.registered_users),
      fmt::format("DB_Bans.Count = {}", r.bans),
      fmt::format("Cmd_List.Count = {}", r.command_list),
      fmt::format("Sync_Reply_List.Count = {}", r.sync_reply_list),
      fmt::format("Num_Servers = {}", r.linked_servers),
      fmt::format("Direct_Links = {}", r.direct_links),
      address,
      private_address ? "yep" : "nope",
      ":-b",
  };
}

} // namespace kestrum
