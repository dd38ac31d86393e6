#include "admin/admin_event_frames.hpp"

#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

std::string_view stream_name(AdminEventStream stream) {
  switch (stream) {
  case AdminEventStream::Metrics:
    return "metrics";
  case AdminEventStream::Log:
    return "log";
  case AdminEventStream::Channel:
    return "channel";
  }
  return "metrics";
}

void append_data_lines(std::string& out, std::string_view data) {
  for (;;) {
    const std::size_t end = data.find('\n');
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) {
      return;
    }
    data.remove_prefix(end + 1);
  }
}

} // namespace

std::string frame_text(std::string_view kind, std::string_view payload) {
  std::string out = "{\"type\":";
  append_json_string(out, kind);
  out += ",\"data\":";
  out += payload;
  out += '}';
  return out;
}

std::optional<std::string> log_frame_text(const AdminLogItem& item) {
  switch (item.kind) {
  case AdminLogItemKind::Snapshot:
    return frame_text("log_snapshot", item.json);
  case AdminLogItemKind::Entry:
    return frame_text("log", item.json);
  case AdminLogItemKind::Tick:
    break;
  }
  return std::nullopt;
}

std::string unavailable_frame_text(AdminEventStream stream, std::string_view message) {
  std::string payload = "{\"error\":";
  append_json_string(payload, message);
  payload += ",\"stream\":";
  append_json_string(payload, stream_name(stream));
  payload += '}';
  return frame_text("unavailable", payload);
}

std::string metrics_stream_event(std::string_view id, std::string_view json) {
  std::string out;
  out.reserve(json.size() + id.size() + 48);
  out += "event: metrics\nid: ";
  out += id;
  out += "\nretry: 2000\n";
  append_data_lines(out, json);
  out += '\n';
  return out;
}

std::string log_stream_event(const AdminLogItem& item) {
  std::string out;
  switch (item.kind) {
  case AdminLogItemKind::Snapshot:
    out += "event: log_snapshot\n";
    append_data_lines(out, item.json);
    break;
  case AdminLogItemKind::Entry:
    out += "event: log\n";
    if (item.id) {
      out += "id: " + *item.id + "\n";
    }
    append_data_lines(out, item.json);
    break;
  case AdminLogItemKind::Tick:
    out += ": heartbeat\n";
    break;
  }
  out += '\n';
  return out;
}

} // namespace kestrum
