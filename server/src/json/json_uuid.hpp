#pragma once

// Uuid (core/uuid.hpp) as a JSON value: read from a string in any of its four text
// forms, written as the lower-case hyphenated form. A string that is no UUID fails with
// "UUID parsing failed: " and the fault's text; any other value is the type error
// expecting "a UUID string".

#include "core/uuid.hpp"
#include "json/json_codec.hpp"

namespace kestrum {

template <>
struct JsonCodec<Uuid> {
  static JsonResult read(JsonTextReader& in, Uuid& out);
  static JsonResult read(const JsonValue& in, Uuid& out);
  static void write(std::string& out, const Uuid& value) {
    append_json_string(out, uuid_hyphenated(value));
  }
  static JsonValue to_value(const Uuid& value) { return JsonValue(uuid_hyphenated(value)); }
};

} // namespace kestrum
