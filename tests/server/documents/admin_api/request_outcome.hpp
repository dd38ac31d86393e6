#pragma once

// What the request-body reader makes of a JSON body, as one comparable text, for the
// table tests of the administration documents.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "documents/admin_api/request_body.hpp"
#include "documents/admin_api/settings_key_documents.hpp"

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
// D is a document type, or a type naming a page of the settings keys
// (settings_key_documents.hpp) in its `settings_key_page`.
template <class D>
std::string body_outcome(std::string_view body, std::optional<std::string_view> content_type) {
  RequestBody request = json_request_body(body);
  request.content_type = content_type;
  if constexpr (requires { D::settings_key_page; }) {
    const std::size_t page = settings_key_page(D::settings_key_page).value();
    auto read = read_settings_key_body(page, request);
    if (!read) {
      return std::to_string(read.error().status) + " " + read.error().text;
    }
    std::string written;
    settings_key_document(page).write_text(written, &*read);
    return "ok " + written;
  } else {
    auto read = read_request_body<D>(request);
    if (!read) {
      return std::to_string(read.error().status) + " " + read.error().text;
    }
    return "ok " + json_to_text(*read);
  }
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
