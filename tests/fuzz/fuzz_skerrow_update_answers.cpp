// Fuzzes the classification of the provider's answer to an address update. Checks:
//   - exactly one code per host, whatever the body;
//   - rate_limited and unreachable never come from a body;
//   - more hosts never change the codes of the first ones, unless one answer speaks
//     for the whole request.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dyndns/update_answers.hpp"
#include "fuzz_check.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrum::SkerrowResultCode;
  kestrum::ProviderReply reply;
  reply.status = 200;
  reply.body.assign(reinterpret_cast<const char*>(data), size);
  const std::size_t hosts = size % 7;
  const auto codes = kestrum::classify_update_answers(reply, hosts);
  check(codes.size() == hosts);
  for (const SkerrowResultCode code : codes) {
    check(code != SkerrowResultCode::RateLimited && code != SkerrowResultCode::Unreachable);
  }
  const auto more = kestrum::classify_update_answers(reply, hosts + 3);
  check(more.size() == hosts + 3);
  for (std::size_t i = 0; i < hosts; ++i) {
    check(more[i] == codes[i]);
  }
  return 0;
}
