// Fuzzes read_provider_error_code, the reader of the dynamic DNS provider's error
// bodies, and classify_provider_failure over it. Checks:
//   - a code, when read, is 1 to 40 bytes of a to z and "_";
//   - a body that qualifies still qualifies with white space around it;
//   - the classification of 400 and 503 carries the code read, or the fixed defaults.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dyndns/provider_error.hpp"
#include "fuzz_check.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto code = kestrum::read_provider_error_code(body);
  if (code) {
    check(!code->empty() && code->size() <= 40);
    check(std::all_of(code->begin(), code->end(),
                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    check(kestrum::read_provider_error_code(" \t\r\n" + std::string(body) + "\n ") == code);
  }
  kestrum::ProviderReply reply;
  reply.body = std::string(body);
  reply.retry_after = size;
  reply.status = 400;
  const auto rejected = kestrum::classify_provider_failure(reply);
  check(rejected.kind == kestrum::SkerrowError::Kind::Rejected);
  check(rejected.code == code.value_or("bad_request"));
  reply.status = 503;
  const auto unavailable = kestrum::classify_provider_failure(reply);
  check(unavailable.kind == kestrum::SkerrowError::Kind::Unavailable);
  check(unavailable.code == code.value_or("maintenance"));
  check(unavailable.retry_after == std::optional<std::uint64_t>(size));
  return 0;
}
