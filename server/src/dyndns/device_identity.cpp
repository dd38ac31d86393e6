#include "dyndns/device_identity.hpp"

#include <fstream>

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kMachineIdLimit = 256; // bytes

} // namespace

std::optional<std::string> read_machine_guid(const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // One byte more than the limit tells a file that is too long from one that fits.
  std::string text(kMachineIdLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return std::nullopt;
  }
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMachineIdLimit) {
    return std::nullopt;
  }
  text.resize(got);
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    text.resize(nul);
  }
  if (!encoding::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> machine_guid_text(const std::filesystem::path& source) {
  const std::optional<std::string> stored = read_machine_guid(source);
  if (!stored) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(*stored);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

} // namespace kestrum
