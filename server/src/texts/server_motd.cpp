#include "texts/server_motd.hpp"

#include <optional>

#include "encoding/space_words.hpp"
#include "texts/protocol_text.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

enum class Placeholder : std::uint8_t {
  User,
  Server,
  Level,
  LevelNum,
  Client,
  Speed,
  MinShare,
  MinShareSize,
  MaxShare,
  MaxUsers,
  MaxUsersTotal,
  Version,
  Build,
  Console,
  Users,
  UsersLocal,
  Files,
  FilesLocal,
  FilesEx,
  FilesLocalEx,
  Gb,
  GbEx,
  GbLocal,
  GbLocalEx,
  Servers,
  Connections,
  Memory,
  MemoryEx,
  AvgFiles,
  AvgGig,
  AvgFilesLocal,
  AvgGigLocal,
  Transfers,
  Searches,
};

// In the order of Placeholder.
constexpr std::array<std::string_view, 34> kPlaceholderNames{
    "user",           "server",         "level",     "levelnum",    "client",         "speed",
    "minshare",       "minsharesize",   "maxshare",  "maxusers",    "maxusers_total", "version",
    "build",          "console",        "users",     "users_local", "files",          "files_local",
    "files_ex",       "files_local_ex", "gb",        "gb_ex",       "gb_local",       "gb_local_ex",
    "servers",        "connections",    "memory",    "memory_ex",   "avgfiles",       "avggig",
    "avgfiles_local", "avggig_local",   "transfers", "searches",
};

constexpr std::array<std::string_view, 10> kSpeedNames{
    "14.4", "28.8", "33.6", "56K", "ISDN-64K", "ISDN-128K", "Cable", "DSL", "T1", "T3",
};

std::optional<Placeholder> find_placeholder(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPlaceholderNames.size(); ++i) {
    if (kPlaceholderNames[i] == name) {
      return static_cast<Placeholder>(i);
    }
  }
  return std::nullopt;
}

std::uint64_t gibibytes(std::uint64_t bytes) noexcept {
  return bytes >> 30;
}

std::uint64_t ratio(std::uint64_t a, std::uint64_t b) noexcept {
  return b == 0 ? 0 : a / b;
}

// The statistics as the placeholders see them: 0 while unavailable.
MotdServerStatistics counters_of(const MotdContext& c) noexcept {
  return c.statistics.value_or(MotdServerStatistics{});
}

// The last part of the version number, the second word of the version text
// ("KESTRUM-SERVER 1.3.20 [...]" gives 20).
std::string_view build_number() noexcept {
  const std::string_view version =
      encoding::first_word(encoding::after_first_word(server_version_string()));
  return version.substr(version.rfind('.') + 1);
}

std::string value_of(Placeholder placeholder, const MotdContext& c) {
  const MotdServerStatistics n = counters_of(c);
  switch (placeholder) {
  case Placeholder::User:
    return c.user;
  case Placeholder::Server:
    return c.server;
  case Placeholder::Level:
    return c.level;
  case Placeholder::LevelNum:
    return format_decimal(c.level_number);
  case Placeholder::Client:
    return c.client;
  case Placeholder::Speed:
    return std::string(motd_speed_name(c.speed));
  case Placeholder::MinShare:
    return c.share_limits[0];
  case Placeholder::MinShareSize:
    return c.share_limits[1] + " MB";
  case Placeholder::MaxShare:
    return c.share_limits[2];
  case Placeholder::MaxUsers:
    return format_decimal(n.max_users);
  case Placeholder::MaxUsersTotal:
    return format_decimal(n.max_users_total);
  case Placeholder::Version:
    return std::string(server_version_string());
  case Placeholder::Build:
    return std::string(build_number());
  case Placeholder::Console:
    return c.console;
  case Placeholder::Users:
    return format_decimal(n.users);
  case Placeholder::UsersLocal:
    return format_decimal(n.users_local);
  case Placeholder::Files:
    return format_decimal(n.files);
  case Placeholder::FilesLocal:
    return format_decimal(n.files_local);
  case Placeholder::FilesEx:
    return grouped_decimal(n.files);
  case Placeholder::FilesLocalEx:
    return grouped_decimal(n.files_local);
  case Placeholder::Gb:
    return format_decimal(gibibytes(n.bytes));
  case Placeholder::GbEx:
    return grouped_decimal(gibibytes(n.bytes));
  case Placeholder::GbLocal:
    return format_decimal(gibibytes(n.bytes_local));
  case Placeholder::GbLocalEx:
    return grouped_decimal(gibibytes(n.bytes_local));
  case Placeholder::Servers:
    return format_decimal(n.servers);
  case Placeholder::Connections:
    return format_decimal(c.connections);
  case Placeholder::Memory:
    return format_decimal(c.memory);
  case Placeholder::MemoryEx:
    return grouped_decimal(c.memory);
  case Placeholder::AvgFiles:
    return grouped_decimal(ratio(n.files, n.users));
  case Placeholder::AvgGig:
    return grouped_decimal(ratio(gibibytes(n.bytes), n.users));
  case Placeholder::AvgFilesLocal:
    return grouped_decimal(ratio(n.files_local, n.users_local));
  case Placeholder::AvgGigLocal:
    return grouped_decimal(ratio(gibibytes(n.bytes_local), n.users_local));
  case Placeholder::Transfers:
    return grouped_decimal(c.transfers);
  case Placeholder::Searches:
    return grouped_decimal(c.searches);
  }
  return {};
}

} // namespace

std::string_view motd_speed_name(std::uint8_t speed) noexcept {
  if (speed == 0 || speed > kSpeedNames.size()) {
    return "Unknown";
  }
  return kSpeedNames[speed - 1];
}

std::string grouped_decimal(std::uint64_t value) {
  const std::string digits = format_decimal(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out += '.';
    }
    out += digits[i];
  }
  return out;
}

std::string expand_motd_line(const MotdContext& context, std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = line.find('$', pos);
    if (open == std::string_view::npos) {
      out.append(line.substr(pos));
      return out;
    }
    out.append(line.substr(pos, open - pos));
    pos = open + 1;
    if (const std::size_t close = line.find('$', pos); close != std::string_view::npos) {
      if (const auto placeholder = find_placeholder(line.substr(pos, close - pos))) {
        out += value_of(*placeholder, context);
        pos = close + 1;
        continue;
      }
    }
    // No placeholder here: the "$" is plain text, and a closing "$" may open the next.
    out += '$';
  }
}

} // namespace kestrum
