#pragma once

// The machine's host name, asked afresh on every call: the one provider of the service
// start (the default server name of a new installation), the settings initialisation
// and the administration bootstrap, which check it further for their own use.
// Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The operating system's host name, unchanged; none when it cannot be read, is not
// UTF-8, holds a control character (below U+0020, U+007F to U+009F), or is empty or
// only white space (Unicode White_Space). Leading and trailing white space is kept.
[[nodiscard]] std::optional<std::string> system_host_name();

// The rule system_host_name applies to the name the system gave.
[[nodiscard]] std::optional<std::string> host_name_if_usable(std::string_view name);

} // namespace kestrum
