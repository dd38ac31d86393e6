#pragma once

// Redaction: secrets and private data never reach a sink of the operation log. Every
// event's `fields` tree passes through here before the file, the store, the live feed
// or an audit row sees it, as a backstop behind callers that pass no secrets at all.
//
// Two rules, both replacing with the text "[REDACTED]":
// - by member name: a member whose name, reduced to its ASCII letters and digits in
//   lower case, is password, token, authorization, cookie, apikey, linksecret, secret,
//   path or search has its whole value replaced, whatever its type ("link.secret",
//   "API_KEY" and "Search" are such names; "userPassword" and "file_path" are not);
// - by text: inside every other string, one of the thirteen spellings below followed by
//   optional whitespace and ':' or '=' has the value after it replaced: up to the next
//   space, ',', ';', line feed or carriage return, or for "authorization" and "cookie"
//   (header-like values) up to the end of the string. Matching folds ASCII letters only;
//   an occurrence inside a longer word counts ("xpath=" is redacted too).
//
// Pure and thread-safe; member order of objects is kept.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace kestrum {

inline constexpr std::string_view kRedactedPlaceholder = "[REDACTED]";

// In the order the text passes run; the order matters where one spelling contains
// another ("link_secret" and "secret").
inline constexpr std::array<std::string_view, 13> kRedactionNames = {
    "password",    "token",       "authorization", "cookie", "api_key", "api-key", "apikey",
    "link_secret", "link-secret", "linksecret",    "secret", "path",    "search"};

// The ASCII letters and digits of `name`, in order, lower-cased.
[[nodiscard]] std::string normalize_redaction_key(std::string_view name);

// The redacted form of `value`; every value becomes "[REDACTED]" when
// `under_secret_name`.
[[nodiscard]] JsonValue redact_json_value(JsonValue value, bool under_secret_name = false);

// The text rule applied to one string.
[[nodiscard]] std::string redact_text(std::string_view text);

// `fields` redacted, or none when it is neither an object nor an array (no event of
// this server builds such fields; callers treat none as a broken invariant).
[[nodiscard]] std::optional<JsonValue> redact_event_fields(JsonValue fields);

} // namespace kestrum
