#include "protocol/links/link_dialect.hpp"

namespace kestrum::protocol {

std::string_view link_dialect_name(LinkDialect dialect) noexcept {
  switch (dialect) {
  case LinkDialect::RozuzUdo24:
    return "RozuzUdo24";
  case LinkDialect::Kestrum:
    return "Kestrum";
  case LinkDialect::RozuzUdo23:
    return "RozuzUdo23";
  case LinkDialect::Vantrel:
    return "Vantrel";
  }
  return "Unknown";
}

} // namespace kestrum::protocol
