#pragma once

// What the request-body reader makes of a JSON body, as one comparable text, for the
// table tests of the administration documents.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "documents/admin_api/request_body.hpp"

namespace kestrum::admin_api {

inline constexpr std::string_view kDocumentUnprocessable =
    "422 Failed to deserialize the JSON body into the target type: ";

// "ok <document written again>" or "<status> <text>"; secrets are never written.
template <class D>
std::string document_outcome(std::string_view body) {
  RequestBody request;
  request.content_type = "application/json";
  request.bytes = body;
  auto read = read_request_body<D>(request);
  if (!read) {
    return std::to_string(read.error().status) + " " + read.error().text;
  }
  return "ok " + json_to_text(*read);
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
