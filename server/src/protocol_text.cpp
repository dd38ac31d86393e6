/*
 * Returns a view of a string literal, valid for the program's lifetime.
 */
#include "protocol_text.hpp"

namespace kestrum {

std::string_view version_line() noexcept {
  return "KESTRUM Server 1.3.20 (Kestrum project)";
}

} // namespace kestrum
