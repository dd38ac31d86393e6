// Fuzzes the readers of the extension's session requests with any payload. The first
// input byte picks the reader (even: settings-query keys, odd: takeover token); the rest
// is the payload. Checks:
//   - every key read is non-empty, in the key alphabet, appears in the payload and is
//     not repeated; packed into payloads of a limit taken from the input, the lines come
//     back in order, and only a payload holding one line exceeds the limit;
//   - a token reads back to exactly the payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/extension/setting_text.hpp"
#include "protocol/shares/share_text.hpp"
#include "protocol/extension/xkp_settings_keys.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;

void check_keys(std::string_view payload, std::size_t limit) {
  const auto keys = parse_xkp_settings_keys(payload);
  if (!keys) {
    check(payload.empty());
    return;
  }
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    check(!key.empty());
    check(payload.find(key) != std::string_view::npos);
    check(std::ranges::all_of(key, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    }));
    check(std::find(keys->begin() + static_cast<std::ptrdiff_t>(i) + 1, keys->end(), key) == keys->end());
  }
  std::vector<NamedSetting> settings;
  for (const std::string& key : *keys)
    settings.push_back(NamedSetting{key, std::string(key)});
  const std::vector<std::string> payloads = format_setting_lines(settings, limit);
  std::string joined;
  for (const std::string& packed : payloads) {
    check(packed.size() <= limit || packed.find('\n') == std::string::npos);
    joined += packed + "\n";
  }
  std::string expected;
  for (const std::string& key : *keys)
    expected += key + "=" + key + "\n";
  check(joined == expected);
}

void check_token(std::string_view payload) {
  const auto token = parse_token_hex(payload);
  if (token)
    check(format_token_hex(*token) == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    check_keys(payload, data[0] / 2U);
  else
    check_token(payload);
  return 0;
}
