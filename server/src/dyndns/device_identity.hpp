#pragma once

// The machine identity a device registration names itself by.
//
// On Linux it is the systemd machine id, "/etc/machine-id": a file that stays when the
// data root is re-created, so the device the provider knows stays the same. The file is
// read as it is: at most 256 bytes (a longer one does not count), cut at its first NUL,
// valid UTF-8 only. Where there is no such file, or it cannot be read, both calls give
// nothing and the device registration falls back to the device seed of the stored link
// document, which keeps one identity per data root. Plain blocking calls without state;
// any thread. The file can be named, for tests.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// The stored machine identity as it is; none where there is none.
[[nodiscard]] std::optional<std::string>
read_machine_guid(const std::filesystem::path& source = kMachineIdFile);

// read_machine_guid trimmed of white space; none when that leaves nothing.
[[nodiscard]] std::optional<std::string>
machine_guid_text(const std::filesystem::path& source = kMachineIdFile);

} // namespace kestrum
