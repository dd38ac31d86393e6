#include "observability/operation_event.hpp"

#include <array>

#include "json/json_text_writer.hpp"

namespace kestrum {

namespace {

constexpr std::array<std::string_view, 3> kLevelNames = {"info", "warning", "error"};
constexpr std::array<std::string_view, kOperationCategoryCount> kCategoryNames = {
    "login", "logout",       "search", "browse", "transfer", "link",
    "local2global", "guild", "admin",  "system", "audit"};

} // namespace

std::string_view operation_level_name(OperationLevel level) noexcept {
  return kLevelNames[static_cast<std::size_t>(level) % kLevelNames.size()];
}

std::string_view operation_category_name(OperationCategory category) noexcept {
  return kCategoryNames[static_cast<std::size_t>(category) % kCategoryNames.size()];
}

std::string operation_event_json(const OperationEvent& event, std::uint64_t instance_id,
                                 std::uint64_t sequence) {
  std::string out;
  out.reserve(160 + event.message_key.size() + event.actor.size());
  out.append("{\"id\":\"");
  append_json_unsigned(out, instance_id);
  out.push_back(':');
  append_json_unsigned(out, sequence);
  out.append("\",\"timestampUtc\":");
  append_json_string(out, event.timestamp_utc);
  out.append(",\"level\":");
  append_json_string(out, operation_level_name(event.level));
  out.append(",\"category\":");
  append_json_string(out, operation_category_name(event.category));
  out.append(",\"messageKey\":");
  append_json_string(out, event.message_key);
  out.append(",\"actor\":");
  append_json_string(out, event.actor);
  out.append(",\"fields\":");
  event.fields.append_json_text(out);
  out.append(",\"requestId\":");
  if (event.request_id) {
    append_json_string(out, *event.request_id);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

} // namespace kestrum
