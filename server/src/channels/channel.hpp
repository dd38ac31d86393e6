#pragma once

// A live chat channel: the record the channel registry keeps per channel.
//
// So far it holds what operator rights and the channel notices read (minimum level,
// display name, operator list); the registry's other fields join it as the channel
// runtime grows. A Channel is a plain value, read and changed only under the registry's
// lock; its functions take no lock of their own and have no side effects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// The bits of a channel's mode set. Wherever modes are listed as words they appear in
// the order PRIVATE, MODERATED, TOPIC, REGISTERED.
struct ChannelModes {
  static constexpr std::uint64_t kRegistered = 1; // installed from a stored definition
  static constexpr std::uint64_t kPrivate = 2;    // not shown by name to the guild
  static constexpr std::uint64_t kModerated = 4;  // only operators and voices speak
  static constexpr std::uint64_t kTopic = 8;      // members may change the topic
};

struct Channel {
  // User levels as channels compare them: 0 Leech, 1 User, 2 Moderator, 3 Admin,
  // 4 Elite, 5 Console.
  static constexpr std::uint64_t kUserLevel = 1;
  static constexpr std::uint64_t kModeratorLevel = 2;

  // Users below this level may not join; also the level from which Moderators and
  // above hold operator rights. Dynamic channels: 1 (User).
  std::uint64_t min_level = kUserLevel;
  // Display name, as first given (case kept).
  std::string name;
  // Operator nicks as stored; compared after Unicode lower-casing of both sides.
  std::vector<std::string> operators;

  // Whether a user of `nick` and `level` may act as operator here. Moderators and above
  // (level 2 or more): exactly when their level is at least min_level; the operator list
  // is not consulted for them. Leeches and Users: when some entry of `operators` equals
  // the nick after Unicode lower-casing of both.
  [[nodiscard]] bool has_operator_rights(std::string_view nick, std::uint64_t level) const;
};

} // namespace kestrum
