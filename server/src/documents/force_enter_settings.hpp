#pragma once

// Force-enter settings and the choice words of the runtime settings document.
//
// ForceEnterSettings is the nested document that puts users into named channels by
// level when they log in; ForceEnterRule is one channel with its levels. The choice
// words (ForceEnterLevel, TransferRequestBlockUnit, TransferRequestBlockMethod,
// MinShareCombination, ProtocolLocale) are enumerations read and written as one word
// (json_words.hpp): a JSON string equal to a word byte for byte, or {"word": null};
// always written as the word in a JSON string.
//
// JSON forms (json_from_text / json_from_value / json_to_text / json_to_value):
//
//   ForceEnterRule      {"channelName": string, "levels": [level word, ...]}
//                       both required; unknown keys rejected; sequence form of exactly
//                       2 elements. Written {"channelName":"…","levels":[…]}.
//   ForceEnterSettings  keys in this order, unknown keys rejected:
//                         "enabled"                    bool, required
//                         "confinementEnabled"         bool, required
//                         "membershipGateEnabled"      bool, default false
//                         "excludeFromMembershipGate"  bool, required
//                         "rules"                      [ForceEnterRule], required
//                         "shareSettleSecs"            u64, default 10
//                       Sequence form of 5 or 6 elements (a short one fails at the index
//                       of the first required field it lacks). Written with every key,
//                       except "shareSettleSecs" while it is 10.
//
// Reading takes names and lists as they are (an empty channel name, an empty or
// repeated level list all read); validate_force_enter_settings is the check made when
// the settings are changed. A default-constructed ForceEnterSettings is the value the
// runtime document uses when its "forceEnter" key is absent (confinement on), which is
// not what reading {} gives (that fails: "confinementEnabled" is required).
//
// All types are plain values; every function is pure and thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The user levels below the console, which has no word here.
enum class ForceEnterLevel : std::uint8_t { Leech, User, Moderator, Admin, Elite };

// What "transferRequestBlockDuration" counts.
enum class TransferRequestBlockUnit : std::uint8_t { Minutes, Hours, Days };

// What happens to a user who exceeds the transfer-request limit: blocked requests, a
// demotion to leech, or a ban.
enum class TransferRequestBlockMethod : std::uint8_t { Block, Leech, Ban };

// How the file-count and byte thresholds of a minimum-share rule are combined.
enum class MinShareCombination : std::uint8_t { Or, And };

// The language of the built-in protocol texts, as the runtime settings name it.
enum class ProtocolLocale : std::uint8_t { Japanese, English };

template <>
struct JsonWords<ForceEnterLevel> {
  static constexpr std::array<std::string_view, 5> words{"leech", "user", "moderator", "admin",
                                                         "elite"};
};
template <>
struct JsonWords<TransferRequestBlockUnit> {
  static constexpr std::array<std::string_view, 3> words{"minutes", "hours", "days"};
};
template <>
struct JsonWords<TransferRequestBlockMethod> {
  static constexpr std::array<std::string_view, 3> words{"block", "leech", "ban"};
};
template <>
struct JsonWords<MinShareCombination> {
  static constexpr std::array<std::string_view, 2> words{"or", "and"};
};
template <>
struct JsonWords<ProtocolLocale> {
  static constexpr std::array<std::string_view, 2> words{"ja-JP", "en"};
};

// The catalogue language a locale selects: "ja-JP" Japanese, "en" English.
[[nodiscard]] ProtocolLanguage protocol_language(ProtocolLocale locale) noexcept;

struct ForceEnterRule {
  std::string channel_name;
  std::vector<ForceEnterLevel> levels;

  friend bool operator==(const ForceEnterRule&, const ForceEnterRule&) = default;
  static const JsonDocumentType<ForceEnterRule>& json_type();
};

struct ForceEnterSettings {
  static constexpr std::uint64_t kDefaultShareSettleSecs = 10;

  bool enabled = false;
  bool confinement_enabled = true;
  bool membership_gate_enabled = false;
  bool exclude_from_membership_gate = false;
  std::vector<ForceEnterRule> rules;
  // Any u64 reads; share_settle_timeout() is the form a timer may use.
  std::uint64_t share_settle_secs = kDefaultShareSettleSecs;

  // How long the login waits for the shared-file count to settle, saturated so that a
  // huge stored value still makes a valid deadline.
  [[nodiscard]] std::chrono::milliseconds share_settle_timeout() const noexcept;

  friend bool operator==(const ForceEnterSettings&, const ForceEnterSettings&) = default;
  static const JsonDocumentType<ForceEnterSettings>& json_type();
};

// Why a new set of force-enter rules is refused. A struct: the kind plus the index (in
// list order) of the first rule at fault; for DuplicateChannelName it is the later of
// the two rules naming the channel.
struct ForceEnterRulesError {
  enum class Kind : std::uint8_t {
    EmptyChannelName,     // a rule's "channelName" is ""
    DuplicateChannelName, // two rules name the same channel (bytes compared, case counts)
    EmptyLevels,          // a rule's "levels" is []
    DuplicateLevel,       // one level occurs twice within one rule
  };
  Kind kind = Kind::EmptyChannelName;
  std::size_t rule_index = 0;

  friend bool operator==(const ForceEnterRulesError&, const ForceEnterRulesError&) = default;
};

// Fixed display text, e.g. "force-enter rule has an empty channel name".
[[nodiscard]] std::string_view error_text(const ForceEnterRulesError& error) noexcept;
// Debug form: `DuplicateLevel { rule: 2 }`.
[[nodiscard]] std::string error_debug(const ForceEnterRulesError& error);

// The check made before new force-enter settings replace the old ones: the rules in
// list order, the first fault reported. The switches and "shareSettleSecs" are not
// checked (0 is allowed); the same level may appear in several rules.
[[nodiscard]] std::expected<void, ForceEnterRulesError>
validate_force_enter_settings(const ForceEnterSettings& settings);

} // namespace kestrum
