// Fuzzes the opener of the provider's sealed password envelope with a fixed device key:
// the envelope document is read from the input and opened with the registration id
// "reg". Checks:
//   - no crash and no read outside the members on any envelope;
//   - an envelope that opens gives UTF-8 text (only a forgery of the tag could, so in
//     practice every input is refused with one of the named errors).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dyndns/sealed_password.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "json/json_codec.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = kestrum::json_from_text<kestrum::SealedPassword>(text);
  if (!envelope) {
    return 0;
  }
  std::array<unsigned char, kestrum::kX25519KeyBytes> device_key{};
  device_key.fill(7);
  const auto opened = kestrum::open_sealed_password(device_key, *envelope, "reg");
  if (opened) {
    check(kestrum::encoding::is_valid_utf8(opened->view()));
  } else {
    check(!kestrum::error_debug(opened.error()).empty());
  }
  return 0;
}
