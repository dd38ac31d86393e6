/*
 * Writes a value tree as compact JSON in one recursive walk that appends to a single string, and
 * names a node for error texts. Both switch on kind() first, which is what makes it valid to
 * dereference the matching if_ accessor: it returns null for a node of another kind.
 */
#include "json/json_value.hpp"

#include "json/json_text_writer.hpp"

namespace kestrum {

std::string JsonValue::to_json_text() const {
  std::string out;
  append_json_text(out);
  return out;
}

void JsonValue::append_json_text(std::string& out) const {
  switch (kind()) {
  case Kind::Null:
    out += "null";
    return;
  case Kind::Boolean:
    out += *if_bool() ? "true" : "false";
    return;
  case Kind::Unsigned:
    append_json_unsigned(out, *if_unsigned());
    return;
  case Kind::Signed:
    append_json_signed(out, *if_signed());
    return;
  // A finite double keeps its kind when read back: 1.0 is written as 1.0, not 1, which would
  // return as Unsigned.
  case Kind::Double:
    append_json_double(out, *if_double());
    return;
  case Kind::String:
    append_json_string(out, *if_string());
    return;
  case Kind::Array: {
    out += '[';
    // The comma goes before each element except the first, so an empty array gives [] and two
    // elements give [1,2].
    bool first = true;
    for (const JsonValue& element : *if_array()) {
      if (!first) {
        out += ',';
      }
      first = false;
      element.append_json_text(out);
    }
    out += ']';
    return;
  }
  case Kind::Object: {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *if_object()) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_json_string(out, key);
      out += ':';
      member.append_json_text(out);
    }
    out += '}';
    return;
  }
  }
}

std::string json_found_value(const JsonValue& value) {
  switch (value.kind()) {
  case JsonValue::Kind::Null:
    return json_found_null();
  case JsonValue::Kind::Boolean:
    return json_found_bool(*value.if_bool());
  case JsonValue::Kind::Unsigned:
    return json_found_unsigned(*value.if_unsigned());
  case JsonValue::Kind::Signed:
    return json_found_signed(*value.if_signed());
  case JsonValue::Kind::Double:
    return json_found_double(*value.if_double());
  case JsonValue::Kind::String:
    return json_found_string(*value.if_string());
  case JsonValue::Kind::Array:
    return json_found_sequence();
  case JsonValue::Kind::Object:
    return json_found_map();
  }
  // Every enumerator returns above; this covers a kind() matching none, as running off the end
  // would be undefined.
  return json_found_null();
}

} // namespace kestrum
