#pragma once

// The audit records an operation log published since the last look, as short lines for
// a test to compare: the named fields of each record joined by spaces, for example
// "admin.smtp.test success". `seen`, when given, also collects every event's whole text,
// for tests that make sure a secret is in none of them.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/support/operation_log_fixture.hpp"

namespace kestrum::testing {

inline std::vector<std::string> audit_lines(OperationLogFixture& log,
                                            std::initializer_list<std::string_view> names,
                                            std::string* seen = nullptr) {
  std::vector<std::string> out;
  for (const JsonValue& event : log.events()) {
    if (seen != nullptr) {
      *seen += event.to_json_text();
    }
    const JsonValue fields = member(event, "fields");
    if (member(fields, "outcome").if_string() == nullptr) {
      continue; // not an audit record
    }
    std::string line;
    for (const std::string_view name : names) {
      const JsonValue value = member(fields, name);
      if (!line.empty()) {
        line += ' ';
      }
      line += value.if_string() != nullptr ? *value.if_string() : value.to_json_text();
    }
    out.push_back(std::move(line));
  }
  return out;
}

} // namespace kestrum::testing
