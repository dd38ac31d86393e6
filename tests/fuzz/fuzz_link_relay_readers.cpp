// Fuzzes the readers of what travels through the linked network: an 8007 relay (where
// it goes and what it carries), an 8100 user relay's recipient and an 8004's host. The
// first input byte picks the frame type (even: 8007, odd: 8100; both read the 8004
// text), the next four this server's id (0: none); the rest is the payload. Checks:
//   - a readable 8007 written back from its fields reads the same, step included;
//   - the step follows the fields: backup types, the two types never relayed, another
//     server's destination, then this server's user relays and commands;
//   - an 8007 user relay for this server reads only when its 8100 names a recipient;
//   - a recipient and a host are valid UTF-8 and a recipient holds no space.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "links/inbound/relay_reading.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/session_text.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

constexpr std::size_t kMaxPayload = 2048;

void check_relay(const LinkFrame& frame, std::optional<std::int32_t> own) {
  const LinkRelayReading reading = read_link_relay(frame, kMaxPayload, own);
  if (reading.step == LinkRelayStep::Unreadable) {
    return;
  }
  const auto inner =
      make_link_frame(reading.inner_type, protocol::SharedBytes::copy_of(reading.inner_payload));
  check(inner.has_value());
  const auto written =
      protocol::encode_relayed_frame(reading.destination, reading.origin, *inner, kMaxPayload);
  check(written.has_value());
  const LinkRelayReading again = read_link_relay(*written, kMaxPayload, own);
  check(again.step == reading.step && again.destination == reading.destination &&
        again.origin == reading.origin && again.inner_type == reading.inner_type &&
        again.inner_payload == reading.inner_payload);

  const std::uint16_t type = reading.inner_type;
  const bool backup = type >= 8041 && type <= 8049;
  const bool never = type == 642 || type == 8118;
  check((reading.step == LinkRelayStep::Backup) == backup);
  check((reading.step == LinkRelayStep::NotInTransit) == (!backup && never));
  check((reading.step == LinkRelayStep::Transit) ==
        (!backup && !never && own != reading.destination));
  const bool here = !backup && !never && own == reading.destination;
  if (here && type == 8100) {
    check((reading.step == LinkRelayStep::UserRelay) ==
          read_user_relay_recipient(*inner, kMaxPayload).has_value());
    check(reading.step == LinkRelayStep::UserRelay ||
          reading.step == LinkRelayStep::UserRelayUnreadable);
  } else if (here) {
    check(reading.step == LinkRelayStep::Command);
  }
}

void check_recipient(const LinkFrame& frame) {
  const std::optional<std::string> nick = read_user_relay_recipient(frame, kMaxPayload);
  if (nick) {
    check(!nick->empty() && nick->find(' ') == std::string::npos);
    check(protocol::decode_session_text(true, *nick) == nick);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const bool relay = (data[0] & 1) == 0;
  const std::int32_t own = static_cast<std::int32_t>(
      (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
      (std::uint32_t{data[3]} << 8) | std::uint32_t{data[4]});
  const std::string_view payload(reinterpret_cast<const char*>(data + 5), size - 5);
  const auto frame = make_link_frame(relay ? 8007 : 8100, protocol::SharedBytes::copy_of(payload));
  if (!frame) {
    return 0;
  }
  if (relay) {
    check_relay(*frame, own == 0 ? std::nullopt : std::optional<std::int32_t>(own));
  } else {
    check_recipient(*frame);
  }
  if (const std::optional<std::string> host = read_server_quit_host(payload)) {
    check(*host == payload);
  }
  return 0;
}
