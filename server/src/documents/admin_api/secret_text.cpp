#include "documents/admin_api/secret_text.hpp"

#include <ostream>
#include <utility>

#include <openssl/crypto.h>

namespace kestrum::admin_api {

void wipe_text(std::string& text) noexcept {
  if (!text.empty()) {
    OPENSSL_cleanse(text.data(), text.size());
  }
  text.clear();
}

SecretText::SecretText(const SecretText& other) : text_(other.text_) {}

SecretText::SecretText(SecretText&& other) : text_(other.text_) {
  wipe_text(other.text_);
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe_text(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) {
  if (this != &other) {
    wipe_text(text_);
    text_ = other.text_;
    wipe_text(other.text_);
  }
  return *this;
}

SecretText::~SecretText() {
  wipe_text(text_);
}

void PrintTo(const SecretText&, std::ostream* out) {
  *out << "[secret]";
}

} // namespace kestrum::admin_api

namespace kestrum {

// The text is taken from the reader's own result and that copy wiped, not moved on: a
// move would leave a short text's bytes behind in the result.
JsonResult JsonCodec<admin_api::SecretText>::read(JsonTextReader& in, admin_api::SecretText& out) {
  auto text = in.read_string();
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  out = admin_api::SecretText(*text);
  admin_api::wipe_text(*text);
  return {};
}

JsonResult JsonCodec<admin_api::SecretText>::read(const JsonValue& in, admin_api::SecretText& out) {
  std::string text;
  if (auto read = JsonCodec<std::string>::read(in, text); !read) {
    return read;
  }
  out = admin_api::SecretText(text);
  admin_api::wipe_text(text);
  return {};
}

} // namespace kestrum
