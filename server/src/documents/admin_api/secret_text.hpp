#pragma once

// SecretText: a password or key as a request document carries it. Its bytes live in a
// buffer of its own that is overwritten with zeros when the value is dropped or assigned
// over (OPENSSL_cleanse, which the compiler cannot optimise away); a copy is a second
// such buffer, and a move leaves no bytes behind in the source. It has no printable
// form (a test failure prints "[secret]") and is never written: a document declares its
// field never_written, and its codec writes null if one is written anyway. Read from a
// JSON string like any text; the reader's own copy of the string is wiped once taken.

#include <iosfwd>
#include <string>
#include <string_view>

#include "json/json_codec.hpp"

namespace kestrum::admin_api {

class SecretText {
public:
  SecretText() = default;
  // A copy of `text`; a caller holding the bytes elsewhere wipes them (wipe_text).
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other);
  // Copies the bytes and wipes the source rather than handing its buffer over: a short
  // string lives inside the object, and a plain move would leave its bytes there.
  SecretText(SecretText&& other);
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other);
  ~SecretText();

  // The secret itself, for the one step that hashes, seals or checks it.
  [[nodiscard]] const std::string& reveal() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretText&, const SecretText&) = default;
  // What a test failure shows instead of the text.
  friend void PrintTo(const SecretText& secret, std::ostream* out);

private:
  std::string text_;
};

// Overwrites the bytes of `text` with zeros and empties it.
void wipe_text(std::string& text) noexcept;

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
