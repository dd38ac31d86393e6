#pragma once

// LinkDialect as the link code names it: the protocol library's dialect of a server link
// (protocol/link_dialect.hpp), with its display name and number width.

#include "protocol/link_dialect.hpp"

namespace kestrum {

using protocol::link_dialect_is_wide;
using protocol::link_dialect_name;
using protocol::LinkDialect;

} // namespace kestrum
