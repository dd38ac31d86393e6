// Fuzzes RestartRequest::from_json_text with arbitrary bytes. Checks: a request that
// reads writes back to a text that reads again as the same request, and that text is a
// fixed point of writing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "import/plan/vantrel_restart_request.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = restart_request_from_json_text(text);
  if (!request) {
    return 0;
  }
  const auto written = restart_request_to_json_text(*request);
  const auto again = restart_request_from_json_text(written);
  check(again.has_value() && *again == *request);
  check(restart_request_to_json_text(*again) == written);
  return 0;
}
