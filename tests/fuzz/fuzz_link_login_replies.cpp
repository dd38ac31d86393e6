// Fuzzes what the dialling side makes of any reply to its link login. The first byte
// sets where the exchange stands (TLS on, peer pinned, backups exchanged, a challenge
// answered, the stream on TLS, the reply packed into a bundle); the second picks the
// reply's type; the rest is its payload. Checks of every step:
//   - a rejection carries its code, and no other step does;
//   - the move onto TLS only while TLS is on, before any challenge and on plain TCP;
//   - a challenge only once, in its canonical decimal form from 0 to 65535;
//   - on plain TCP, a pinned peer (TLS on) or a backup exchange never gets a challenge
//     answered or a reply accepted;
//   - a login reply is a duplicate exactly when its console name folds to ours.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding/unicode_case.hpp"
#include "fuzz_check.hpp"
#include "links/connect/link_login_steps.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "protocol/frames/message_type.hpp"
#include "support/wire_frames.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::string_view kConsole = "Console";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  if (size < 2) {
    return 0;
  }
  const std::uint8_t bits = data[0];
  static constexpr std::uint16_t kTypes[] = {0, 8001, 8005, 8016, 8040, 8006, 920, 8000};
  const std::uint16_t type = kTypes[data[1] % 8];
  std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);
  if (payload.size() > 0xFFFF) {
    return 0;
  }

  LinkReplyContext context;
  context.tls_enabled = (bits & 1) != 0;
  context.pinned = (bits & 2) != 0;
  context.backup_exchange_enabled = (bits & 4) != 0;
  context.challenged = (bits & 8) != 0;
  context.on_tls = (bits & 16) != 0;
  context.max_payload = 8192;
  context.local_console = kConsole;

  LinkFrame frame{type, protocol::SharedBytes::copy_of(payload)};
  std::uint16_t effective = type;
  if ((bits & 32) != 0 && payload.size() + 4 < kBundleContentLimit) {
    // Packed, so the bundle's inside is reached with the same reply.
    const auto packed = encode_compressed_bundle(test_frames::link_frame_bytes(type, payload));
    if (!packed) {
      return 0;
    }
    frame = LinkFrame{protocol::wire(protocol::MessageType::LinkCompressedBundle),
                      protocol::SharedBytes::copy_of(*packed)};
  } else if (type == protocol::wire(protocol::MessageType::LinkCompressedBundle)) {
    effective = 0xFFFF; // whatever it holds
  }

  const LinkReplyStep step = read_link_reply(context, frame);
  check((step.kind == LinkReplyKind::Rejected) == step.rejection.has_value());
  if (step.rejection) {
    check(static_cast<int>(*step.rejection) <= 8);
  }
  const bool needs_tls = !context.on_tls && ((context.tls_enabled && context.pinned) ||
                                             context.backup_exchange_enabled);
  switch (step.kind) {
  case LinkReplyKind::MoveToTls:
    check(context.tls_enabled && !context.challenged && !context.on_tls);
    check(effective == 0xFFFF ||
          (effective == protocol::wire(protocol::MessageType::LinkTlsSignal) && payload == "5"));
    break;
  case LinkReplyKind::AnswerChallenge: {
    check(!context.challenged && !needs_tls);
    check(!step.challenge.empty() && step.challenge.size() <= 5);
    const unsigned long value = std::strtoul(step.challenge.c_str(), nullptr, 10);
    check(value <= 65535 && std::to_string(value) == step.challenge);
    break;
  }
  case LinkReplyKind::Accepted:
  case LinkReplyKind::DuplicateConsole:
    check(!needs_tls && step.reply.has_value());
    check((step.kind == LinkReplyKind::DuplicateConsole) ==
          (encoding::unicode_lowercase(step.reply->console_name) == encoding::unicode_lowercase(kConsole)));
    break;
  case LinkReplyKind::Refused:
    check(effective == 0xFFFF || effective == protocol::wire(protocol::MessageType::LoginError));
    break;
  case LinkReplyKind::Rejected:
  case LinkReplyKind::Failed:
    break;
  }
  return 0;
}
