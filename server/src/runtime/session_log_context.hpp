#pragma once

// The user and address of a session as they close its diagnostic lines:
// "... user=<name> ip=<address>", with "-" for each when the session is not known (it
// ended, or the registry could not say). A plain value; the fields are owned copies.

#include <string>

#include "core/diagnostic_line.hpp"

namespace kestrum {

struct SessionLogContext {
  std::string user = "-";
  std::string ip = "-";

  friend bool operator==(const SessionLogContext&, const SessionLogContext&) = default;
};

// Appends "user=<user> ip=<ip>" to `line` and returns it.
inline DiagnosticLine& add_log_context(DiagnosticLine& line, const SessionLogContext& context) {
  return line.field("user", context.user).field("ip", context.ip);
}

} // namespace kestrum
