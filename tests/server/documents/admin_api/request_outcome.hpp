#pragma once

// What the request-body reader makes of a JSON body, as one comparable text, for the
// table tests of the administration documents.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "documents/admin_api/request_body.hpp"

namespace kestrum::admin_api {

inline constexpr std::string_view kDocumentUnprocessable =
    "422 Failed to deserialize the JSON body into the target type: ";

// A body sent as JSON.
inline RequestBody json_request_body(std::string_view bytes) {
  RequestBody body;
  body.content_type = "application/json";
  body.bytes = bytes;
  return body;
}

// "ok <document written again>" or "<status> <text>" for `body` sent under `content_type`;
// secrets are never written.
template <class D>
std::string body_outcome(std::string_view body, std::optional<std::string_view> content_type) {
  RequestBody request = json_request_body(body);
  request.content_type = content_type;
  auto read = read_request_body<D>(request);
  if (!read) {
    return std::to_string(read.error().status) + " " + read.error().text;
  }
  return "ok " + json_to_text(*read);
}

// The same for a body sent as JSON.
template <class D>
std::string document_outcome(std::string_view body) {
  return body_outcome<D>(body, "application/json");
}

struct DocumentBodyCase {
  std::string name;
  std::string (*read)(std::string_view);
  std::string body;
  std::string expected;

  friend void PrintTo(const DocumentBodyCase& c, std::ostream* out) { *out << c.body; }
};

template <class D>
DocumentBodyCase document_row(std::string name, std::string body, std::string expected) {
  return DocumentBodyCase{std::move(name), &document_outcome<D>, std::move(body),
                          std::move(expected)};
}

} // namespace kestrum::admin_api
