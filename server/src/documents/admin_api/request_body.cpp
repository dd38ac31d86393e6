/*
 * Scans a Content-Type value by hand and words the plain-text refusals. The scanner works on
 * string views: a helper cuts what it has consumed off the front, so the remainder is what is
 * still unchecked. Text is copied only to build a refusal, and no state outlives a call.
 */
#include "documents/admin_api/request_body.hpp"

#include "encoding/ascii_case.hpp"

namespace kestrum::admin_api {
namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) noexcept {
  if (encoding::is_ascii_alnum(static_cast<char>(c))) {
    return true;
  }
  // The view ends before the literal's terminating NUL, so a NUL byte is no token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t';
}

// Takes a token off the front of `text`; empty when none starts there.
std::string_view take_token(std::string_view& text) noexcept {
  std::size_t end = 0;
  while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  const std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

// `name=value` pairs after the media type, each led by ";": a value is a token or a
// quoted string. False on anything else.
bool parameters_well_formed(std::string_view text) noexcept {
  for (;;) {
    // Blanks may surround a parameter but not its "=": `; charset = utf-8` stops at the blank
    // after the name and is refused.
    text = trim_http_blanks(text);
    if (text.empty()) {
      return true;
    }
    if (text.front() != ';') {
      return false;
    }
    text.remove_prefix(1);
    text = trim_http_blanks(text);
    if (text.empty()) {
      return true; // a trailing ";" names nothing
    }
    // Order matters: take_token shortens `text` first, and the tests after it look at what follows
    // the name.
    if (take_token(text).empty() || text.empty() || text.front() != '=') {
      return false;
    }
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      // Starts past the opening quote, and a backslash skips the character after it, so `"a\"b"`
      // ends at its last quote. A backslash at the very end carries `i` past size(), hence the
      // `>=` below.
      std::size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
      }
      if (i >= text.size()) {
        return false;
      }
      text.remove_prefix(i + 1);
    } else if (take_token(text).empty()) {
      return false;
    }
  }
}

RequestRefusal refusal(std::uint16_t status, std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return RequestRefusal{status, std::move(text)};
}

} // namespace

std::string_view trim_http_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_visible_header_text(std::string_view text) noexcept {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) passes; DEL, control characters other than tab and bytes outside ASCII do not.
    // An empty text passes.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return true;
}

bool is_json_content_type(std::string_view value) noexcept {
  if (!is_visible_header_text(value)) {
    return false;
  }
  std::string_view rest = trim_http_blanks(value);
  const std::string_view type = take_token(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') {
    return false;
  }
  rest.remove_prefix(1);
  const std::string_view subtype = take_token(rest);
  if (subtype.empty() || !parameters_well_formed(rest)) {
    return false;
  }
  if (!encoding::ascii_iequals(type, "application")) {
    return false;
  }
  // Only what follows the last "+" counts: "problem+json" gives "json", "json+xml" gives "xml" and
  // is refused, and a plain "json" is compared whole.
  const std::size_t plus = subtype.rfind('+');
  const std::string_view suffix =
      plus == std::string_view::npos ? subtype : subtype.substr(plus + 1);
  return encoding::ascii_iequals(suffix, "json");
}

std::optional<RequestRefusal> check_request_body(const RequestBody& body) {
  if (!body.content_type || !is_json_content_type(*body.content_type)) {
    return RequestRefusal{415, "Expected request with `Content-Type: application/json`"};
  }
  // The size is compared as well as the flag, so a body handed over whole is held to the limit
  // too; exactly `limit` bytes pass. Coming before the transport test, this makes a body with both
  // troubles a 413.
  if (body.limit_exceeded || body.bytes.size() > body.limit) {
    return refusal(413, "Failed to buffer the request body: ", "length limit exceeded");
  }
  if (body.transport_error) {
    return refusal(400, "Failed to buffer the request body: ", *body.transport_error);
  }
  return std::nullopt;
}

RequestRefusal document_refusal(const JsonReadError& error) {
  if (error.is_syntax()) {
    return refusal(400, "Failed to parse the request body as JSON: ", error_text_with_path(error));
  }
  return refusal(422, "Failed to deserialize the JSON body into the target type: ",
                 error_text_with_path(error));
}

} // namespace kestrum::admin_api
