// Fuzzes the readers of the dynamic DNS provider's reply documents, which read bodies
// from an outside service. Checks:
//   - no reader crashes, and each reads the same with white space around the body;
//   - a registration poll answer that reads always leads to a defined step, and a
//     finished step names one of the outcome words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dyndns/provider_documents.hpp"
#include "fuzz_check.hpp"
#include "json/json_codec.hpp"

namespace {

using kestrum::fuzz::check;

template <class T> bool reads_the_same_padded(std::string_view body) {
  const bool plain = kestrum::json_from_text<T>(body).has_value();
  const bool padded = kestrum::json_from_text<T>(" \r\n" + std::string(body) + "\t ").has_value();
  return plain == padded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(reads_the_same_padded<skerrow::State>(body));
  check(reads_the_same_padded<skerrow::Accepted>(body));
  check(reads_the_same_padded<HostList>(body));
  check(reads_the_same_padded<skerrow::DomainReply>(body));
  check(reads_the_same_padded<Availability>(body));
  check(reads_the_same_padded<skerrow::Created>(body));
  check(reads_the_same_padded<skerrow::Removed>(body));
  check(reads_the_same_padded<skerrow::PortCheckReply>(body));
  if (const auto state = json_from_text<skerrow::State>(body)) {
    const RegistrationPollStep step = registration_poll_step(*state);
    if (step.kind == RegistrationPollStep::Kind::Finished) {
      check(step.outcome == "delivered" || step.outcome == "challenge" ||
            step.outcome == "registered" || step.outcome == "failed" || step.outcome == "expired");
    }
    if (step.kind == RegistrationPollStep::Kind::Open) {
      check(state->sealed_password.has_value());
    }
  }
  if (const auto accepted = json_from_text<skerrow::Accepted>(body)) {
    check(registration_poll_interval(*accepted) >= 10);
    (void)registration_expiry(*accepted, 0);
  }
  return 0;
}
