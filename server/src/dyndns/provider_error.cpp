#include "dyndns/provider_error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/json_text_reader.hpp"

namespace kestrum {
namespace {

using ProviderRead = JsonTextReader::Result<void>;

constexpr std::size_t kMaxProviderCodeBytes = 40;

std::unexpected<JsonReadError> not_a_provider_body() {
  return std::unexpected(JsonReadError::custom("not a provider error body"));
}

bool is_provider_code(std::string_view code) noexcept {
  return !code.empty() && code.size() <= kMaxProviderCodeBytes &&
         std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

} // namespace

std::string error_debug(const SkerrowError& error) {
  using Kind = SkerrowError::Kind;
  const auto retry = [&error] {
    return error.retry_after ? fmt::format("Some({})", *error.retry_after) : std::string("None");
  };
  switch (error.kind) {
  case Kind::Invalid:
    return "Invalid";
  case Kind::NotLinked:
    return "NotLinked";
  case Kind::BadCredentials:
    return "BadCredentials";
  case Kind::Rejected:
    return fmt::format("Rejected({:?})", error.code);
  case Kind::RateLimited:
    return fmt::format("RateLimited({})", retry());
  case Kind::Unavailable:
    return fmt::format("Unavailable({:?}, {})", error.code, retry());
  case Kind::Unreachable:
    return "Unreachable";
  case Kind::Unexpected:
    return "Unexpected";
  case Kind::Storage:
    return "Storage";
  }
  return "Unexpected";
}

std::optional<std::string> read_provider_error_code(std::string_view body) {
  JsonTextReader reader(body);
  std::optional<std::string> code;
  auto read_array = [&code](JsonTextReader::Sequence& elements) -> ProviderRead {
    auto first = elements.has_next();
    if (!first) {
      return std::unexpected(std::move(first.error()));
    }
    if (!*first) {
      return not_a_provider_body();
    }
    auto text = elements.reader().read_string();
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    auto more = elements.has_next();
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    if (*more) {
      return not_a_provider_body();
    }
    code = std::move(*text);
    return {};
  };
  auto read_object = [&code](JsonTextReader::Map& members) -> ProviderRead {
    bool seen = false;
    auto read = json_each_key(members, [&](std::string_view key) -> ProviderRead {
      const bool is_error = key == "error";
      if (auto colon = members.colon(); !colon) {
        return colon;
      }
      if (!is_error) {
        return members.reader().skip_value();
      }
      if (seen) {
        return not_a_provider_body();
      }
      seen = true;
      auto text = members.reader().read_string();
      if (!text) {
        return std::unexpected(std::move(text.error()));
      }
      code = std::move(*text);
      return {};
    });
    if (!read) {
      return read;
    }
    return seen ? ProviderRead() : not_a_provider_body();
  };
  if (!reader.read_struct("an error object or array", read_array, read_object) ||
      !reader.finish() || !code || !is_provider_code(*code)) {
    return std::nullopt;
  }
  return code;
}

SkerrowError classify_provider_failure(const std::optional<ProviderReply>& reply) {
  using Kind = SkerrowError::Kind;
  SkerrowError error;
  if (!reply) {
    error.kind = Kind::Unreachable;
    return error;
  }
  switch (reply->status) {
  case 400:
  case 409:
  case 422:
    error.kind = Kind::Rejected;
    error.code = read_provider_error_code(reply->body).value_or("bad_request");
    break;
  case 401:
    error.kind = Kind::BadCredentials;
    break;
  case 429:
    error.kind = Kind::RateLimited;
    error.retry_after = reply->retry_after;
    break;
  case 503:
    error.kind = Kind::Unavailable;
    error.code = read_provider_error_code(reply->body).value_or("maintenance");
    error.retry_after = reply->retry_after;
    break;
  default:
    error.kind = Kind::Unexpected;
    break;
  }
  return error;
}

} // namespace kestrum
