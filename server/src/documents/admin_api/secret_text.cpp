#include "documents/admin_api/secret_text.hpp"

#include <ostream>

namespace kestrum::admin_api {

void PrintTo(const SecretText&, std::ostream* out) {
  *out << "[secret]";
}

} // namespace kestrum::admin_api

namespace kestrum {

JsonResult JsonCodec<admin_api::SecretText>::read(JsonTextReader& in, admin_api::SecretText& out) {
  std::string text;
  if (auto read = JsonCodec<std::string>::read(in, text); !read) {
    return read;
  }
  out = admin_api::SecretText(std::move(text));
  return {};
}

JsonResult JsonCodec<admin_api::SecretText>::read(const JsonValue& in, admin_api::SecretText& out) {
  std::string text;
  if (auto read = JsonCodec<std::string>::read(in, text); !read) {
    return read;
  }
  out = admin_api::SecretText(std::move(text));
  return {};
}

} // namespace kestrum
