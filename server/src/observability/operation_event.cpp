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

namespace {

// The bytes of a line besides its key, actor and fields: the names, quotes and
// separators (97), the id's two numbers at their longest (40), the quoted time stamp
// (26), level (9) and category (14) at their longest, and the quotes of key and actor.
// A smaller guess grew every line once more, about the size of the line copied again.
constexpr std::size_t kLineFrameBytes = 190;

template <class AppendFields>
std::string event_line(const OperationEvent& event, std::uint64_t instance_id,
                       std::uint64_t sequence, std::size_t fields_size,
                       const AppendFields& append_fields) {
  std::string out;
  out.reserve(kLineFrameBytes + event.message_key.size() + event.actor.size() + fields_size +
              (event.request_id ? event.request_id->size() : 0));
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
  append_fields(out);
  out.append(",\"requestId\":");
  if (event.request_id) {
    append_json_string(out, *event.request_id);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

} // namespace

std::string operation_event_json(const OperationEvent& event, std::uint64_t instance_id,
                                 std::uint64_t sequence) {
  return event_line(event, instance_id, sequence, 0,
                    [&event](std::string& out) { event.fields.append_json_text(out); });
}

std::string operation_event_json(const OperationEvent& event, std::string_view fields_json,
                                 std::uint64_t instance_id, std::uint64_t sequence) {
  return event_line(event, instance_id, sequence, fields_json.size(),
                    [fields_json](std::string& out) { out.append(fields_json); });
}

} // namespace kestrum
