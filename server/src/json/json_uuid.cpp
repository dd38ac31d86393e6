/*
 * Both overloads obtain a string from their source and hand it to one shared step that parses it
 * and stores the result, so the accepted forms and the error text are the same for parsed text and
 * for a value tree.
 */
#include "json/json_uuid.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kExpecting = "a UUID string";

JsonResult assign(std::string_view text, Uuid& out) {
  auto uuid = parse_uuid(text);
  if (!uuid) {
    return std::unexpected(
        JsonReadError::custom("UUID parsing failed: " + error_text(uuid.error())));
  }
  out = *uuid;
  return {};
}

} // namespace

JsonResult JsonCodec<Uuid>::read(JsonTextReader& in, Uuid& out) {
  auto text = in.read_string(kExpecting);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  // The custom error from assign carries no position, so positioned() gives it the reader's
  // current one, just past the string.
  if (auto read = assign(*text, out); !read) {
    return std::unexpected(in.positioned(std::move(read.error())));
  }
  return {};
}

JsonResult JsonCodec<Uuid>::read(const JsonValue& in, Uuid& out) {
  const std::string* text = in.if_string();
  if (text == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kExpecting));
  }
  return assign(*text, out);
}

} // namespace kestrum
