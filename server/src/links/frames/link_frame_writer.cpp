#include "links/frames/link_frame_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "encoding/utf8.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace {

// Room taken at the start: a typical user record fits, so it is built without growing.
constexpr std::size_t kInitialRoom = 256;

} // namespace

LinkFrameWriter::LinkFrameWriter(bool utf8) : utf8_(utf8) { buffer_.reserve(kInitialRoom); }

LinkFrameWriter::LinkFrameWriter(std::uint16_t message_type, bool big_endian, bool utf8)
    : header_(protocol::kFrameHeaderSize), utf8_(utf8) {
  buffer_.reserve(kInitialRoom);
  const auto low = static_cast<char>(message_type & 0xFF);
  const auto high = static_cast<char>(message_type >> 8);
  buffer_.push_back(0);
  buffer_.push_back(0);
  buffer_.push_back(big_endian ? high : low);
  buffer_.push_back(big_endian ? low : high);
}

LinkFrameWriter::LinkFrameWriter(LinkFrameWriter&& other) noexcept
    : buffer_(std::move(other.buffer_)), header_(other.header_), utf8_(other.utf8_),
      ok_(other.ok_) {
  other.buffer_.clear();
}

LinkFrameWriter& LinkFrameWriter::operator=(LinkFrameWriter&& other) noexcept {
  if (this != &other) {
    wipe();
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    header_ = other.header_;
    utf8_ = other.utf8_;
    ok_ = other.ok_;
  }
  return *this;
}

LinkFrameWriter::~LinkFrameWriter() { wipe(); }

void LinkFrameWriter::wipe() noexcept {
  if (!buffer_.empty()) {
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
}

void LinkFrameWriter::append(std::string_view bytes) {
  const std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity()) {
    // Grown by hand so the old block is overwritten before it is released.
    std::string grown;
    grown.reserve(std::max(needed, 2 * buffer_.capacity()));
    grown = buffer_;
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.swap(grown);
  }
  buffer_.append(bytes);
}

void LinkFrameWriter::separate() {
  if (buffer_.size() > header_) {
    append(" ");
  }
}

void LinkFrameWriter::push_text(std::string_view text) {
  separate();
  std::string_view encoded = text;
  std::string converted;
  if (!utf8_) {
    auto strict = protocol::encode_session_text_strict(false, text);
    if (!strict) {
      ok_ = false;
      return;
    }
    converted = std::move(*strict);
    encoded = converted;
  }
  switch (protocol::link_text_form(encoded)) {
  case protocol::LinkTextForm::Blank:
    append("\"\"");
    break;
  case protocol::LinkTextForm::Unwritable:
    ok_ = false;
    break;
  case protocol::LinkTextForm::Quoted:
    append("\"");
    append(encoded);
    append("\"");
    break;
  case protocol::LinkTextForm::Plain:
    append(encoded);
    break;
  }
  if (!converted.empty()) {
    OPENSSL_cleanse(converted.data(), converted.size());
  }
}

void LinkFrameWriter::push_text_bytes(std::string_view bytes) {
  if (!encoding::is_valid_utf8(bytes)) {
    separate();
    ok_ = false;
    return;
  }
  push_text(bytes);
}

void LinkFrameWriter::push_text_raw(std::string_view text) {
  separate();
  if (utf8_) {
    append(text);
    return;
  }
  auto encoded = protocol::encode_session_text_strict(false, text);
  if (!encoded) {
    ok_ = false;
    return;
  }
  append(*encoded);
}

void LinkFrameWriter::append_decimal(std::string_view digits) {
  separate();
  append(digits);
}

void LinkFrameWriter::push_i64(std::int64_t value) {
  const fmt::format_int digits(value);
  append_decimal({digits.data(), digits.size()});
}

void LinkFrameWriter::push_i32(std::int32_t value) { push_i64(value); }

void LinkFrameWriter::push_u64(std::uint64_t value) {
  const fmt::format_int digits(value);
  append_decimal({digits.data(), digits.size()});
}

void LinkFrameWriter::push_f64(double value) {
  if (std::isnan(value)) {
    append_decimal("NaN");
    return;
  }
  if (std::isinf(value)) {
    append_decimal(value < 0 ? "-inf" : "inf");
    return;
  }
  // Fixed notation without a precision is the shortest text that reads back as the same
  // value; the largest finite double has 309 digits before the point.
  std::array<char, 400> digits{};
  const auto written =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  append_decimal({digits.data(), static_cast<std::size_t>(written.ptr - digits.data())});
}

void LinkFrameWriter::push_dialect_tail(LinkDialect dialect, std::int64_t value, bool console) {
  switch (dialect) {
  case LinkDialect::Kestrum:
    push_i64(value);
    return;
  case LinkDialect::Vantrel:
    push_i64(value);
    if (console) {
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

void LinkFrameWriter::push_extension_fields(const UserExtensionFields& fields) {
  push_text(kLinkExtensionMarker);
  for (const std::string& text : encode_user_extension_fields(fields)) {
    push_text(text);
  }
}

std::string_view LinkFrameWriter::payload() const noexcept {
  return std::string_view(buffer_).substr(header_);
}

std::string LinkFrameWriter::take_payload() && {
  buffer_.erase(0, header_);
  header_ = 0;
  std::string payload = std::move(buffer_);
  buffer_.clear();
  return payload;
}

std::optional<LinkFrame> LinkFrameWriter::into_frame(std::uint16_t message_type) && {
  if (!ok_ || buffer_.size() - header_ > protocol::kWireMaxPayload) {
    wipe();
    return std::nullopt;
  }
  return LinkFrame{message_type, protocol::SharedBytes::freeze(std::move(*this).take_payload())};
}

std::optional<protocol::SharedBytes> LinkFrameWriter::finish(std::size_t max_payload,
                                                            bool big_endian) && {
  const std::size_t length = buffer_.size() - header_;
  if (!ok_ || header_ != protocol::kFrameHeaderSize || length > max_payload ||
      length > protocol::kWireMaxPayload) {
    wipe();
    return std::nullopt;
  }
  const auto low = static_cast<char>(length & 0xFF);
  const auto high = static_cast<char>(length >> 8);
  buffer_[0] = big_endian ? high : low;
  buffer_[1] = big_endian ? low : high;
  std::string frame = std::move(buffer_);
  buffer_.clear();
  return protocol::SharedBytes::freeze(std::move(frame));
}

} // namespace kestrum
