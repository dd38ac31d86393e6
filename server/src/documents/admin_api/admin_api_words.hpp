#pragma once

// The word vocabularies of the administration API documents that no other document
// declares (the rest live with their documents: ClientBlockMatchMode, ForceEnterLevel,
// MinShareCombination, TransferRequestBlockUnit and -Method, PointSizeUnit,
// PointBlockCombination). Each enumeration's words are listed in the order of its
// enumerators, which is the order error texts list them in; words are matched exactly.

#include <array>
#include <cstdint>
#include <string_view>

#include "json/json_words.hpp"

namespace kestrum {

// Where the administration listener may be reached; stored as the lower-case word.
enum class AdminExposure : std::uint8_t {
  Loopback, // "loopback": the loopback address only
  Lan,      // "lan": the local network
  External, // "external": any address
};

template <>
struct JsonWords<AdminExposure> {
  static constexpr std::array<std::string_view, 3> words{"loopback", "lan", "external"};
};

// The level an unregistered user logs in with.
enum class UnregisteredLoginLevel : std::uint8_t { User, Leech };

template <>
struct JsonWords<UnregisteredLoginLevel> {
  static constexpr std::array<std::string_view, 2> words{"user", "leech"};
};

// The lowest level that may enter a registered channel.
enum class ChannelLevelWord : std::uint8_t { Leech, User, Moderator, Admin, Elite };

template <>
struct JsonWords<ChannelLevelWord> {
  static constexpr std::array<std::string_view, 5> words{"leech", "user", "moderator", "admin",
                                                         "elite"};
};

// How an inbound link from the peer authenticates: the peer's address must match its
// resolved host name, or the peer must prove the stored remote password.
enum class LinkAuthMode : std::uint8_t { Resolve = 0, Password = 1 };

template <>
struct JsonWords<LinkAuthMode> {
  static constexpr std::array<std::string_view, 2> words{"resolve", "password"};
};

// How a link compresses its frames; the numbers are the order of the stored words.
enum class LinkCompressionMode : std::uint8_t { None = 0, Max = 1, Auto = 2 };

template <>
struct JsonWords<LinkCompressionMode> {
  static constexpr std::array<std::string_view, 3> words{"none", "max", "auto"};
};

// What an administrator does to online users.
enum class OnlineUserAction : std::uint8_t {
  Disconnect,
  ToggleMuzzle,
  ToggleCloak,
  IdBan,
  IpBan,
  SetLevel,
  Nuke,
  Register,
};

template <>
struct JsonWords<OnlineUserAction> {
  static constexpr std::array<std::string_view, 8> words{
      "disconnect", "toggleMuzzle", "toggleCloak", "idBan", "ipBan", "setLevel", "nuke", "register"};
};

// What an administrator does to registered users.
enum class RegisteredUserAction : std::uint8_t {
  Delete,
  IdBan,
  IpBan,
  SetLevel,
  ToggleMuzzle,
  ToggleCloak,
};

template <>
struct JsonWords<RegisteredUserAction> {
  static constexpr std::array<std::string_view, 6> words{"delete",   "idBan",        "ipBan",
                                                         "setLevel", "toggleMuzzle", "toggleCloak"};
};

// What an import from the earlier server brings over.
enum class ImportTarget : std::uint8_t { Settings, Users, Bans, Channels, Links };

template <>
struct JsonWords<ImportTarget> {
  static constexpr std::array<std::string_view, 5> words{"settings", "users", "bans", "channels",
                                                         "links"};
};

} // namespace kestrum
