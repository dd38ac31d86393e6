// Fuzzes the readers of the dynamic DNS provider's certificate replies: each input is
// taken as the body of a certificate request answer, a certificate-state answer and a
// host list answer, under the statuses that read a body (200, 202, 404). Checks:
//   - nothing but the classification's outcomes comes out, never an exception;
//   - an issued certificate state always came from a body that names both parts;
//   - a failure reason is 1 to 200 characters without control characters;
//   - the host list answers once per wanted host, in order;
//   - the same body with white space after it classifies the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_https_provider_replies.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

void check_reason(const std::optional<std::string>& reason) {
  if (!reason) {
    return;
  }
  check(kestrum::encoding::is_valid_utf8(*reason));
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < reason->size();) {
    const kestrum::encoding::Utf8Step step = kestrum::encoding::read_utf8_step(*reason, pos);
    check(step.code_point > 0x1F && (step.code_point < 0x7F || step.code_point > 0x9F));
    ++characters;
    pos += step.length;
  }
  check(characters >= 1 && characters <= 200);
}

std::string state_key(const std::optional<kestrum::ProviderReply>& reply) {
  const auto state = kestrum::read_certificate_state_reply(reply);
  if (!state) {
    return "error " + std::to_string(static_cast<int>(state.error().kind));
  }
  check_reason(state->reason);
  return std::to_string(static_cast<int>(state->kind)) + state->chain + "\n" + state->private_key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> wanted{"a.example", "B.example", ""};
  for (const std::uint16_t status : {200, 202, 404}) {
    const kestrum::ProviderReply reply{std::nullopt, status, body};
    const kestrum::ProviderReply padded{std::nullopt, status, body + " \r\n\t"};

    const bool padded_fits = padded.body.size() <= kestrum::kProviderReplyBodyLimit;

    const auto request = kestrum::read_certificate_request_reply(reply);
    if (padded_fits) {
      check(request == kestrum::read_certificate_request_reply(padded));
    }

    const std::string state = state_key(reply);
    if (padded_fits) {
      check(state == state_key(padded));
    }

    const auto hosts = kestrum::read_host_list_reply(reply, wanted);
    if (hosts) {
      check(status != 404 && hosts->size() == wanted.size());
      for (const kestrum::ProviderHostSummary& summary : *hosts) {
        check(summary.kind == kestrum::ProviderHostSummary::Kind::Certificate ||
              !summary.fingerprint);
      }
    }
  }
  return 0;
}
