#pragma once

// SecretText: a password or key as a request document carries it. It has no printable
// form (a test failure prints "[secret]") and is never written: a document declares
// its field never_written, and its codec writes null if one is written anyway. Read
// from a JSON string like any text.

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_codec.hpp"

namespace kestrum::admin_api {

class SecretText {
public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}

  // The secret itself, for the one step that hashes or checks it.
  [[nodiscard]] const std::string& reveal() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretText&, const SecretText&) = default;
  // What a test failure shows instead of the text.
  friend void PrintTo(const SecretText& secret, std::ostream* out);

private:
  std::string text_;
};

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonCodec<admin_api::SecretText> {
  static JsonResult read(JsonTextReader& in, admin_api::SecretText& out);
  static JsonResult read(const JsonValue& in, admin_api::SecretText& out);
  static void write(std::string& out, const admin_api::SecretText&) { out += "null"; }
  static JsonValue to_value(const admin_api::SecretText&) { return JsonValue(); }
};

} // namespace kestrum
