#pragma once

// PointSettings: the document that configures the points economy, kept as the JSON text
// of the `app_settings` section "points".
//
// Reading (object or sequence form, from text or from a value tree):
//   - every key of every type is required and none may be null; a key outside a type's
//     list is the unknown-field error, a repeated key the duplicate-field error, and the
//     first missing key in declaration order the missing-field error;
//   - the sequence form has exactly 10, 3, 2 and 3 elements (PointSettings,
//     PointBlockSettings, PointCountThreshold, PointSizeThreshold);
//   - amounts are signed 64-bit integers, threshold values unsigned 64-bit integers; a
//     number with a fraction or exponent is a type error even when whole;
//   - `unit` is "mb" or "gb", `combination` "and" or "or" (also {"word": null}).
// Reading checks the form only: a document that reads may still hold values the points
// store refuses (negative amounts, zero thresholds); `validate_point_settings` is that
// separate check.
//
// Writing: compact JSON, every key, in declaration order; nested records inline.
//
// Everything here is a pure function of its arguments and safe from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_document.hpp"
#include "json/json_read_error.hpp"
#include "json/json_value.hpp"
#include "json/json_words.hpp"

namespace kestrum {

// One unit of a size threshold: 2^20 bytes (Mb) or 2^30 bytes (Gb).
enum class PointSizeUnit : std::uint8_t { Mb, Gb };
// How the enabled thresholds of one restriction combine.
enum class PointBlockCombination : std::uint8_t { And, Or };

template <>
struct JsonWords<PointSizeUnit> {
  static constexpr std::array<std::string_view, 2> words{"mb", "gb"};
};
template <>
struct JsonWords<PointBlockCombination> {
  static constexpr std::array<std::string_view, 2> words{"and", "or"};
};

struct PointCountThreshold {
  bool enabled = false;
  std::uint64_t value = 0; // lowest shared file count that does not fall short

  friend bool operator==(const PointCountThreshold&, const PointCountThreshold&) = default;
  static const JsonDocumentType<PointCountThreshold>& json_type();
};

struct PointSizeThreshold {
  bool enabled = false;
  std::uint64_t value = 0; // lowest shared size, counted in `unit`
  PointSizeUnit unit = PointSizeUnit::Gb;

  // `value` in MiB and in bytes; a product beyond 2^64-1 saturates there.
  [[nodiscard]] std::uint64_t threshold_mebibytes() const noexcept;
  [[nodiscard]] std::uint64_t threshold_bytes() const noexcept;

  friend bool operator==(const PointSizeThreshold&, const PointSizeThreshold&) = default;
  static const JsonDocumentType<PointSizeThreshold>& json_type();
};

// One share restriction: on searches ("searchBlock") or on browsing and queueing
// ("browseQueueBlock").
struct PointBlockSettings {
  PointCountThreshold share_count;
  PointSizeThreshold share_size;
  PointBlockCombination combination = PointBlockCombination::Or;

  friend bool operator==(const PointBlockSettings&, const PointBlockSettings&) = default;
  static const JsonDocumentType<PointBlockSettings>& json_type();
};

// Member initialisers are zero values, not the economy's defaults: those are the
// default document (`default_point_settings`).
struct PointSettings {
  bool enabled = false;
  std::int64_t initial_grant = 0;
  std::int64_t channel_message_credit = 0;
  std::int64_t accepted_search_cost = 0;
  std::int64_t transfer_requester_cost = 0;
  std::int64_t transfer_sharer_reward = 0;
  bool user_transfer_mod_plus_only = false;
  std::int64_t negative_limit = 0; // the balance floor is minus this value
  PointBlockSettings search_block;
  PointBlockSettings browse_queue_block;

  // Errors are JsonReadError (json_read_error.hpp); from text they carry a position.
  [[nodiscard]] static std::expected<PointSettings, JsonReadError>
  from_json_text(std::string_view text);
  [[nodiscard]] static std::expected<PointSettings, JsonReadError>
  from_json_value(const JsonValue& tree);
  // Compact text, keys in declaration order. Does not fail.
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const PointSettings&, const PointSettings&) = default;
  static const JsonDocumentType<PointSettings>& json_type();
};

// The built-in default document, exactly as the writer writes it (454 bytes). The
// migration that introduces points stores this text as the first "points" section.
inline constexpr std::string_view kDefaultPointSettingsDocument =
    "{\"enabled\":true,\"initialGrant\":10,\"channelMessageCredit\":7,\"acceptedSearchCost\":1,"
    "\"transferRequesterCost\":10,\"transferSharerReward\":10,\"userTransferModPlusOnly\":false,"
    "\"negativeLimit\":0,\"searchBlock\":{\"shareCount\":{\"enabled\":false,\"value\":1000},"
    "\"shareSize\":{\"enabled\":false,\"value\":10,\"unit\":\"gb\"},\"combination\":\"or\"},"
    "\"browseQueueBlock\":{\"shareCount\":{\"enabled\":false,\"value\":1000},\"shareSize\":{"
    "\"enabled\":false,\"value\":20,\"unit\":\"gb\"},\"combination\":\"or\"}}";

// The default document read once. Throws std::logic_error("approved point settings JSON
// must remain valid") should the constant ever stop reading (a broken build).
[[nodiscard]] PointSettings default_point_settings();

// The value ranges the points store requires of a document it saves or uses: the six
// amounts 0 or more, and all four threshold values 1 or more, enabled or not.
[[nodiscard]] bool validate_point_settings(const PointSettings& settings) noexcept;

} // namespace kestrum
