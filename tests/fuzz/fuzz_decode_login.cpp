// Fuzzes the login decoder with arbitrary payloads. Checks:
//   - a decoded login's fields are views inside the payload, in order, and `extra` is
//     the payload's tail;
//   - the link speed is in range and the text fields hold no NUL and no quote;
//   - a refusal carries a field number exactly for MissingField and BadQuoting;
//   - a payload with a NUL byte is always refused as ContainsNul.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/session/login.hpp"

namespace {

using kestrum::protocol::LoginDecodeError;

using kestrum::fuzz::check;

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kestrum::protocol::Frame frame{
      kestrum::protocol::wire(kestrum::protocol::MessageType::Login),
      kestrum::protocol::SharedBytes::copy_of(bytes)};
  const std::string_view payload = frame.payload.view();
  const auto outcome = kestrum::protocol::decode_login(frame);
  check(!outcome.is_not_this_type());
  const bool has_nul = payload.find('\0') != std::string_view::npos;

  if (outcome.is_malformed()) {
    const LoginDecodeError& error = outcome.failure();
    using Kind = LoginDecodeError::Kind;
    check(has_nul == (error.kind == Kind::ContainsNul));
    if (error.kind == Kind::MissingField || error.kind == Kind::BadQuoting) {
      check(error.field >= 1 && error.field <= 5);
    } else {
      check(error.field == 0);
    }
    return 0;
  }

  check(!has_nul);
  const auto& login = outcome.value();
  check(login.link_speed <= 10);
  const std::string_view fields[] = {login.nick, login.password, login.client_info, login.extra};
  const char* last = payload.data();
  for (const std::string_view field : fields) {
    if (!field.empty()) {
      check(inside(field, payload));
      check(field.data() >= last);
      last = field.data() + field.size();
    }
  }
  check(payload.ends_with(login.extra));
  check(login.extra.empty() || login.extra.front() == ' ');
  // A quote can neither stand inside a plain field nor inside a quoted one.
  for (const std::string_view text : {login.nick, login.password, login.client_info}) {
    check(text.find('"') == std::string_view::npos);
  }
  return 0;
}
