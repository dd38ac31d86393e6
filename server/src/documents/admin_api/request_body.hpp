#pragma once

// Reading an administration request body into its document, or refusing it.
//
// Every route that takes a JSON body calls read_request_body<D> after its earlier
// checks (administrator, services, headers) and before its own logic; a refusal is
// answered at once as plain text ("text/plain; charset=utf-8") and the route does
// nothing else. The steps, the first failing one deciding:
//   1. Content type: the Content-Type value must consist of visible ASCII and tab and
//      be a media type "application/json" or "application/<anything>+json" (type and
//      subtype compared without case; parameters such as a charset allowed).
//        415 "Expected request with `Content-Type: application/json`"
//   2. Body: collected in full up to the route's limit (2,097,152 bytes unless the
//      route sets its own).
//        413 "Failed to buffer the request body: length limit exceeded"
//        400 "Failed to buffer the request body: <the transport's reason>"
//   3. The document, in one pass (json_from_text: the document's own rules, a nesting
//      limit of 128, only whitespace after it).
//        400 "Failed to parse the request body as JSON: <path: >message at line L column C"
//            for a syntax error (JsonReadError::is_syntax)
//        422 "Failed to deserialize the JSON body into the target type: <path: >message..."
//            for every other error
// The path is JsonReadError's (json_read_error.hpp), left out when empty.
//
// Refusal texts may quote the body; they are answered, never logged. Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_codec.hpp"
#include "json/json_read_error.hpp"

namespace kestrum::admin_api {

inline constexpr std::size_t kRequestBodyLimit = 2'097'152;
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

// A request that cannot be read: the status and the one-line plain text to answer.
struct RequestRefusal {
  std::uint16_t status = 400;
  std::string text;

  friend bool operator==(const RequestRefusal&, const RequestRefusal&) = default;
};

// What the HTTP layer collected of a request.
struct RequestBody {
  // The Content-Type header's value; none when the header is absent.
  std::optional<std::string_view> content_type;
  std::string_view bytes;
  std::size_t limit = kRequestBodyLimit;
  // Set when collecting stopped before the body ended: `limit_exceeded` when the body
  // ran past `limit` (also a body that was cut there), else the transport's reason.
  bool limit_exceeded = false;
  std::optional<std::string> transport_error;
};

// Whether a Content-Type value names JSON, as step 1 says.
[[nodiscard]] bool is_json_content_type(std::string_view value) noexcept;

// `text` without the spaces and tabs at either end: HTTP's optional white space around
// a header value or an item of a header list.
[[nodiscard]] std::string_view trim_http_blanks(std::string_view text) noexcept;

// Visible ASCII and tab only: what a header value must be to be read at all.
[[nodiscard]] bool is_visible_header_text(std::string_view text) noexcept;

// Steps 1 and 2: the refusal, or none when the bytes may be read.
[[nodiscard]] std::optional<RequestRefusal> check_request_body(const RequestBody& body);

// The 400 or 422 answer to a document that could not be read from a body.
[[nodiscard]] RequestRefusal document_refusal(const JsonReadError& error);

template <class D, class Codec = JsonCodec<D>>
[[nodiscard]] std::expected<D, RequestRefusal> read_request_body(const RequestBody& body) {
  if (std::optional<RequestRefusal> refused = check_request_body(body)) {
    return std::unexpected(std::move(*refused));
  }
  auto document = json_from_text<D, Codec>(body.bytes);
  if (!document) {
    return std::unexpected(document_refusal(document.error()));
  }
  return std::move(*document);
}

} // namespace kestrum::admin_api
