#pragma once

// Two tests of the administration web server's requests. Pure and thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// Whether a request path (already lower-cased by the caller) names a "." or ".."
// segment: the path is split at "/" and every segment after the first (the empty text
// before the leading "/") is tested, so the page resolver never walks out of its tree.
[[nodiscard]] bool path_has_dot_segment(std::string_view path) noexcept;

// Whether `host` (an Origin's host, against the listener's TLS host names) is one of
// `allowed`: the same length and equal ignoring ASCII letter case. An empty allowed name
// matches nothing, not even an empty host.
[[nodiscard]] bool allowed_host_matches(std::span<const std::string> allowed,
                                        std::string_view host) noexcept;

} // namespace kestrum
