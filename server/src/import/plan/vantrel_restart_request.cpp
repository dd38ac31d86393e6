#include "import/plan/vantrel_restart_request.hpp"

#include <string>

#include "encoding/unsigned_decimal.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kUserPair = "a tuple of size 2";

JsonResult read_user_pair(const JsonValue& in, FingerprintUser& out) {
  const auto* array = in.if_array();
  if (array == nullptr) {
    return std::unexpected(JsonReadError::invalid_type(json_found_value(in), kUserPair));
  }
  if (array->size() != 2) {
    return std::unexpected(JsonReadError::invalid_length(array->size(), kUserPair));
  }
  if (auto name = JsonCodec<std::string>::read((*array)[0], out.name); !name) {
    return json_under_index(std::move(name), 0);
  }
  return json_under_index(JsonCodec<std::uint8_t>::read((*array)[1], out.level), 1);
}

// A line number key: decimal digits, no sign and no leading zero.
std::expected<std::uint64_t, JsonReadError> line_key(std::string_view key) {
  if (!key.empty() && key.front() == '-') {
    return std::unexpected(JsonReadError::custom("line number " + std::string(key) + " is out of range"));
  }
  const bool digits = !key.empty() && key.find_first_not_of("0123456789") == std::string_view::npos;
  const auto value = digits && (key.size() == 1 || key.front() != '0')
                         ? encoding::parse_unsigned_decimal(key, UINT64_MAX)
                         : std::nullopt;
  if (!value) {
    return std::unexpected(JsonReadError::custom("invalid line number " + std::string(key)));
  }
  return *value;
}

JsonResult keyed_by_line(std::map<std::string, PreparedPassword> read,
                         std::map<std::uint64_t, PreparedPassword>& out) {
  out.clear();
  for (auto& [key, password] : read) {
    auto line = line_key(key);
    if (!line) {
      return json_under_key(std::unexpected(std::move(line.error())), key);
    }
    out.insert_or_assign(*line, std::move(password));
  }
  return {};
}

} // namespace

JsonResult JsonCodec<FingerprintUser>::read(JsonTextReader& in, FingerprintUser& out) {
  auto value = in.read_value();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return read_user_pair(*value, out);
}

JsonResult JsonCodec<FingerprintUser>::read(const JsonValue& in, FingerprintUser& out) {
  return read_user_pair(in, out);
}

void JsonCodec<FingerprintUser>::write(std::string& out, const FingerprintUser& value) {
  out += '[';
  append_json_string(out, value.name);
  out += ',';
  append_json_unsigned(out, value.level);
  out += ']';
}

JsonValue JsonCodec<FingerprintUser>::to_value(const FingerprintUser& value) {
  return JsonValue(JsonValue::Array{JsonValue(value.name), JsonValue(static_cast<std::uint64_t>(value.level))});
}

JsonResult JsonLineKeyedPasswords::read(JsonTextReader& in, std::map<std::uint64_t, PreparedPassword>& out) {
  std::map<std::string, PreparedPassword> read;
  if (auto result = JsonCodec<std::map<std::string, PreparedPassword>>::read(in, read); !result) {
    return result;
  }
  return keyed_by_line(std::move(read), out);
}

JsonResult JsonLineKeyedPasswords::read(const JsonValue& in, std::map<std::uint64_t, PreparedPassword>& out) {
  std::map<std::string, PreparedPassword> read;
  if (auto result = JsonCodec<std::map<std::string, PreparedPassword>>::read(in, read); !result) {
    return result;
  }
  return keyed_by_line(std::move(read), out);
}

void JsonLineKeyedPasswords::write(std::string& out, const std::map<std::uint64_t, PreparedPassword>& value) {
  out += '{';
  bool first = true;
  for (const auto& [line, password] : value) {
    if (!first) {
      out += ',';
    }
    first = false;
    append_json_string(out, std::to_string(line));
    out += ':';
    JsonCodec<PreparedPassword>::write(out, password);
  }
  out += '}';
}

JsonValue JsonLineKeyedPasswords::to_value(const std::map<std::uint64_t, PreparedPassword>& value) {
  JsonValue::Object object;
  for (const auto& [line, password] : value) {
    object.emplace(std::to_string(line), JsonCodec<PreparedPassword>::to_value(password));
  }
  return JsonValue(std::move(object));
}

const JsonDocumentType<Fingerprint>& Fingerprint::json_type() {
  using D = Fingerprint;
  static const JsonDocumentType<D> type("Fingerprint", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::settings>("settings"),
                                            json_field<&D::users>("users"),
                                            json_field<&D::not_imported_users>("notImportedUsers"),
                                            json_field<&D::bans>("bans"),
                                            json_field<&D::channels>("channels"),
                                            json_field<&D::links>("links"),
                                        });
  return type;
}

const JsonDocumentType<PreparedPassword>& PreparedPassword::json_type() {
  using D = PreparedPassword;
  static const JsonDocumentType<D> type("PreparedPassword", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::stored>("stored"),
                                            json_field<&D::hash>("hash"),
                                        });
  return type;
}

const JsonDocumentType<PreparedPasswords>& PreparedPasswords::json_type() {
  using D = PreparedPasswords;
  static const JsonDocumentType<D> type("PreparedPasswords", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::by_line, JsonLineKeyedPasswords>("by_line"),
                                        });
  return type;
}

const JsonDocumentType<RestartRequest>& RestartRequest::json_type() {
  using D = RestartRequest;
  static const JsonDocumentType<D> type("RestartRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::version>("version"),
                                            json_field<&D::targets>("targets"),
                                            json_field<&D::channels>("channels"),
                                            json_field<&D::files>("files"),
                                            json_field<&D::passwords>("passwords"),
                                            json_field<&D::confirmed>("confirmed"),
                                            json_field<&D::actor>("actor"),
                                        });
  return type;
}

std::expected<RestartRequest, JsonReadError> restart_request_from_json_text(std::string_view text) {
  return json_from_text<RestartRequest>(text);
}

std::string restart_request_to_json_text(const RestartRequest& request) {
  std::string out;
  out.reserve(128);
  JsonCodec<RestartRequest>::write(out, request);
  return out;
}

} // namespace kestrum
