#include "json/json_codec.hpp"

#include <cmath>

namespace kestrum {
namespace json_detail {

std::expected<std::uint64_t, JsonReadError> read_unsigned(const JsonValue& in, std::uint64_t max,
                                                          std::string_view expecting) {
  if (const std::uint64_t* value = in.if_unsigned()) {
    if (*value <= max) {
      return *value;
    }
    return std::unexpected(JsonReadError::invalid_value(json_found_unsigned(*value), expecting));
  }
  if (const std::int64_t* value = in.if_signed()) {
    return std::unexpected(JsonReadError::invalid_value(json_found_signed(*value), expecting));
  }
  return std::unexpected(JsonReadError::invalid_type(json_found_value(in), expecting));
}

std::expected<std::int64_t, JsonReadError> read_signed(const JsonValue& in,
                                                       std::string_view expecting) {
  if (const std::int64_t* value = in.if_signed()) {
    return *value;
  }
  if (const std::uint64_t* value = in.if_unsigned()) {
    if (*value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*value);
    }
    return std::unexpected(JsonReadError::invalid_value(json_found_unsigned(*value), expecting));
  }
  return std::unexpected(JsonReadError::invalid_type(json_found_value(in), expecting));
}

} // namespace json_detail

JsonResult JsonCodec<bool>::read(JsonTextReader& in, bool& out) {
  auto value = in.read_bool();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<bool>::read(const JsonValue& in, bool& out) {
  const bool* value = in.if_bool();
  if (value == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a boolean"));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<std::string>::read(JsonTextReader& in, std::string& out) {
  auto value = in.read_string();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

JsonResult JsonCodec<std::string>::read(const JsonValue& in, std::string& out) {
  const std::string* value = in.if_string();
  if (value == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "a string"));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<std::int64_t>::read(JsonTextReader& in, std::int64_t& out) {
  auto value = in.read_signed("i64");
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<std::int64_t>::read(const JsonValue& in, std::int64_t& out) {
  auto value = json_detail::read_signed(in, "i64");
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<double>::read(JsonTextReader& in, double& out) {
  auto value = in.read_double("f64");
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  out = *value;
  return {};
}

JsonResult JsonCodec<double>::read(const JsonValue& in, double& out) {
  if (const double* value = in.if_double()) {
    out = *value;
  } else if (const std::uint64_t* whole = in.if_unsigned()) {
    out = static_cast<double>(*whole);
  } else if (const std::int64_t* negative = in.if_signed()) {
    out = static_cast<double>(*negative);
  } else {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), "f64"));
  }
  return {};
}

JsonValue JsonCodec<double>::to_value(double value) {
  return std::isfinite(value) ? JsonValue(value) : JsonValue();
}

} // namespace kestrum
