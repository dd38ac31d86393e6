#pragma once

// StoredResultOf: how the last attempt of a background step ended, as its stored state
// keeps it: {"code", "at"}, the result word and the Unix time in seconds it was
// recorded, both required and written in this order. Pure.
//
// The stored documents that hold one (the certificate service's, the dynamic DNS
// link's) differ only in the JSON type name their read errors show ("expected struct
// StoredResult") and in whether an unknown key is skipped or refuses the document, so
// one record serves them all and `Form` names the two:
//
//   struct Form {
//     static constexpr std::string_view kJsonName = "StoredResult";
//     static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Skip;
//   };

#include <cstdint>
#include <string>

#include "json/json_codec.hpp"
#include "json/json_document.hpp"

namespace kestrum {

template <class Form>
struct StoredResultOf {
  std::string code;
  std::int64_t at = 0;

  friend bool operator==(const StoredResultOf&, const StoredResultOf&) = default;
  static const JsonDocumentType<StoredResultOf>& json_type() {
    using D = StoredResultOf;
    static const JsonDocumentType<D> type(Form::kJsonName, Form::kUnknownKeys,
                                          {
                                              json_field<&D::code>("code"),
                                              json_field<&D::at>("at"),
                                          });
    return type;
  }
};

} // namespace kestrum
