// Fuzzes the accepting side's first checks of a link login with any payload of a first
// frame 8000 (the first two bytes pick this server's own id). Checks of every screen:
//   - a login is kept exactly when it parses (else the verdict is Unreadable);
//   - an unsupported build has no build and always tells the peer; any other verdict
//     tells it only when its login has no TLS signal;
//   - a login that passes is of build 18 or 19, does not claim our id, and neither its
//     console user nor any console name of its network folds to ours.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding/unicode_case.hpp"
#include "fuzz_check.hpp"
#include "links/connect/link_login_steps.hpp"
#include "protocol/frames/message_type.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::string_view kConsole = "Console";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  if (size < 2 || size - 2 > 0xFFFF) {
    return 0;
  }
  const std::int32_t own_id = 1 + ((data[0] << 8) | data[1]) % 16;
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);
  const LinkFrame first{protocol::wire(protocol::MessageType::ServerLinkLogin),
                        protocol::SharedBytes::copy_of(payload)};

  const LinkLoginScreen screen = screen_link_login(first, own_id, kConsole);
  check((screen.verdict == LinkLoginVerdict::Unreadable) == !screen.login.has_value());
  if (!screen.login) {
    return 0;
  }
  const LinkLogin& login = *screen.login;
  if (screen.verdict == LinkLoginVerdict::UnsupportedBuild) {
    check(!screen.build.has_value() && screen.send_text);
    check(login.network_build != "18" && login.network_build != "19");
    return 0;
  }
  check(screen.build == 18 || screen.build == 19);
  check(screen.send_text == !login.tls_request.has_value());
  check((screen.verdict == LinkLoginVerdict::OwnServerId) == (login.server_id == own_id));
  if (screen.verdict == LinkLoginVerdict::Passed) {
    const std::string own = encoding::unicode_lowercase(kConsole);
    check(encoding::unicode_lowercase(login.console_name) != own);
    for (const std::string& name : login.names) {
      check(encoding::unicode_lowercase(name) != own);
    }
  }
  return 0;
}
