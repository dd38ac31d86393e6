#pragma once

// OperationEvent: one record of the operation log, and its JSON line.
//
// The line is one compact JSON object with the members, in this order:
//   id            "<instance>:<sequence>", both unsigned decimal: the process run's random
//                 64-bit number and the event's sequence in that run (from 1)
//   timestampUtc  "YYYY-MM-DDTHH:MM:SS.mmmZ", when recording began
//   level         "info" | "warning" | "error"
//   category      one of the eleven category names below
//   messageKey    the dotted event name ("login.accepted")
//   actor         a user or administrator name, "" for events of the server itself
//   fields        the event's members (redacted), in ascending byte order of their names
//   requestId     a UUID text, or null
// The file, the operations store and the live feed all carry this same text.
//
// Plain value types; pure and thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace kestrum {

enum class OperationLevel : std::uint8_t { Info, Warning, Error };

// Numbered as stored; the names label the rows of the operations store as well.
enum class OperationCategory : std::uint8_t {
  Login,       // "login"
  Logout,      // "logout"
  Search,      // "search"
  Browse,      // "browse"
  Transfer,    // "transfer"
  Link,        // "link" (no event of this server has it; readers may filter by it)
  Local2Global, // "local2global"
  Guild,       // "guild"
  Admin,       // "admin"
  System,      // "system"
  Audit,       // "audit"
};
inline constexpr std::size_t kOperationCategoryCount = 11;

[[nodiscard]] std::string_view operation_level_name(OperationLevel level) noexcept;
[[nodiscard]] std::string_view operation_category_name(OperationCategory category) noexcept;

struct OperationEvent {
  std::string timestamp_utc;
  OperationLevel level = OperationLevel::Info;
  OperationCategory category = OperationCategory::System;
  std::string message_key;
  std::string actor;
  JsonValue fields = JsonValue::Object{};
  std::optional<std::string> request_id;

  friend bool operator==(const OperationEvent&, const OperationEvent&) = default;
};

// The event's line (without the line feed) under the id "<instance_id>:<sequence>".
[[nodiscard]] std::string operation_event_json(const OperationEvent& event,
                                               std::uint64_t instance_id, std::uint64_t sequence);

// The same line with `fields_json`, an already redacted JSON object text, in place of
// `event.fields`.
[[nodiscard]] std::string operation_event_json(const OperationEvent& event,
                                               std::string_view fields_json,
                                               std::uint64_t instance_id, std::uint64_t sequence);

// One recorded event as every sink receives it: the one shared, immutable JSON text, the
// run's instance number, the event's sequence, the clock reading taken when recording
// began (the file writer picks the day's file from it) and the category.
struct PublishedEvent {
  std::shared_ptr<const std::string> text;
  std::uint64_t instance_id = 0;
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point time{};
  OperationCategory category = OperationCategory::System;
};

} // namespace kestrum
