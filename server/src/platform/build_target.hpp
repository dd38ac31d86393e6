#pragma once

// The operating system and processor architecture this program was built for, in the
// words the update service reads ("linux", "x86_64").

#include <string_view>

namespace kestrum {

inline constexpr std::string_view kBuildOperatingSystem = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArchitecture = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArchitecture = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArchitecture = "riscv64";
#else
inline constexpr std::string_view kBuildArchitecture = "unknown";
#endif

} // namespace kestrum
