#pragma once

// LinkDialect as the link code names it: the protocol library's dialect of a server link
// (protocol/links/link_dialect.hpp), with its display name and number width.

#include "protocol/links/link_dialect.hpp"

namespace kestrum {

using protocol::link_dialect_is_wide;
using protocol::link_dialect_name;
using protocol::LinkDialect;

// Whether a link of `dialect` carries its text in UTF-8; every other dialect is CP932.
// Inside the server all text is UTF-8: the receive side re-codes from the link's
// encoding, the link writer re-codes to it.
[[nodiscard]] constexpr bool link_dialect_uses_utf8(LinkDialect dialect) noexcept {
  return dialect == LinkDialect::Kestrum;
}

} // namespace kestrum
