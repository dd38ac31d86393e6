#include "links/link_payload_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/session_text.hpp"

namespace kestrum {
namespace {

bool is_link_blank(char byte) noexcept {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

} // namespace

void LinkPayloadWriter::separate() {
  if (!buffer_.empty()) {
    buffer_.push_back(' ');
  }
}

void LinkPayloadWriter::push_text(std::string_view text) {
  separate();
  const auto encoded = protocol::encode_session_text_strict(utf8_, text);
  if (!encoded) {
    ok_ = false;
    return;
  }
  if (std::all_of(encoded->begin(), encoded->end(), is_link_blank)) {
    buffer_ += "\"\"";
  } else if (encoded->find(' ') != std::string::npos) {
    buffer_.push_back('"');
    buffer_ += *encoded;
    buffer_.push_back('"');
  } else {
    buffer_ += *encoded;
  }
}

void LinkPayloadWriter::push_text_raw(std::string_view text) {
  separate();
  const auto encoded = protocol::encode_session_text_strict(utf8_, text);
  if (!encoded) {
    ok_ = false;
    return;
  }
  buffer_ += *encoded;
}

void LinkPayloadWriter::push_i64(std::int64_t value) {
  separate();
  buffer_ += fmt::format_int(value).c_str();
}

void LinkPayloadWriter::push_i32(std::int32_t value) {
  separate();
  buffer_ += fmt::format_int(value).c_str();
}

void LinkPayloadWriter::push_dialect_tail(LinkDialect dialect, std::int64_t value, bool flag) {
  switch (dialect) {
  case LinkDialect::Kestrum:
    push_i64(value);
    return;
  case LinkDialect::Vantrel:
    push_i64(value);
    if (flag) {
      push_i32(1);
      push_i32(0);
      push_i32(0);
      push_text("");
    } else {
      for (int i = 0; i < 4; ++i) {
        push_i32(0);
      }
    }
    push_i32(0);
    return;
  case LinkDialect::RozuzUdo24:
  case LinkDialect::RozuzUdo23:
    return;
  }
}

} // namespace kestrum
