#pragma once

// The commit this program was built from, as git named it when the build ran: its
// abbreviated hash ("16eff45f"), with "-modified" after it when the build's tracked files
// differed from that commit, or "unknown" when the source tree was not a git work tree.
// Shown beside the version (kestrum --version, the administration page) so that an
// operator can tell which build runs. The definition is the one source the build writes
// (cmake/KestrumBuildCommit.cmake).

#include <string_view>

namespace kestrum {

[[nodiscard]] std::string_view build_commit() noexcept;

inline constexpr std::string_view kUnknownBuildCommit = "unknown";

} // namespace kestrum
