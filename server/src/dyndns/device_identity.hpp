#pragma once

// The machine identity a device registration names itself by.
//
// On Windows it is the registry's MachineGuid. This server runs where no such registry
// exists, so both calls give nothing, and the device registration falls back to the
// device seed of the stored link document, which keeps one identity per data root.
// Plain calls without state; any thread.

#include <optional>
#include <string>

namespace kestrum {

// The stored machine identity as it is; none where there is none.
[[nodiscard]] std::optional<std::string> read_machine_guid();

// read_machine_guid trimmed of white space; none when that leaves nothing.
[[nodiscard]] std::optional<std::string> machine_guid_text();

} // namespace kestrum
