#pragma once

// ResultView: how the last attempt of a background step ended, as the administration
// views show it: {"code", "at"}, both strings, written in this order; "at" is a
// format_utc_timestamp text. Unknown keys are refused. Pure.

#include <string>

#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct ResultView {
  std::string code;
  std::string at;

  friend bool operator==(const ResultView&, const ResultView&) = default;
  static const JsonDocumentType<ResultView>& json_type();
};

} // namespace kestrum::admin_api
