// Fuzzes the checks a registered guild peer's frames pass before they touch local state.
// The first input byte picks the agreed capabilities (its low five bits), the second a
// guild type (9000 + byte), the rest is the payload, decoded as a peer session decodes
// it. Checks of every verdict:
//   - only a frame outside the guild range is ignored;
//   - an answer names 6 for a payload that does not parse, 8 for an unknown type, a
//     handshake message or a capability not agreed, 14 for another origin;
//   - a message that goes on comes from the peer (in any ASCII case) and, when it acts
//     for a user, names one;
//   - a relayed message's own kind needs a capability only for the seven relayed types,
//     and a relayed body in its type's form is kept only for those.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_guild_capabilities.hpp"
#include "guild/guild_peer_checks.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::string_view kPeer = "south.example";

bool is_peer(std::string_view origin) {
  return origin.size() == kPeer.size() && std::equal(origin.begin(), origin.end(), kPeer.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum;
  if (size < 2) {
    return 0;
  }
  const std::vector<protocol::CapabilityCode> capabilities = fuzz::capabilities_of(data[0]);
  const auto type = static_cast<std::uint16_t>(9000 + data[1]);
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);
  const protocol::GuildFrameOutcome outcome = protocol::decode_guild_frame(type, payload);
  const GuildFrameVerdict verdict = check_guild_frame(outcome, kPeer, capabilities);
  const auto* message = std::get_if<protocol::GuildMessage>(&outcome);

  switch (verdict.kind) {
  case GuildFrameVerdict::Kind::Ignore:
    check(std::holds_alternative<protocol::GuildNotGuild>(outcome));
    break;
  case GuildFrameVerdict::Kind::Answer:
    check(verdict.type == type);
    if (std::holds_alternative<protocol::GuildMalformed>(outcome)) {
      check(verdict.code == 6);
    } else if (message == nullptr) {
      check(verdict.code == 8);
    } else {
      check(verdict.code == 8 || verdict.code == 14);
    }
    break;
  case GuildFrameVerdict::Kind::Session:
    check(message != nullptr && type >= 9004 && type <= 9007);
    break;
  case GuildFrameVerdict::Kind::Proceed: {
    check(message != nullptr && type > 9007);
    const std::string_view origin = std::visit(
        [](const auto& m) -> std::string_view {
          if constexpr (requires { m.srv; }) {
            return m.srv;
          } else {
            return {};
          }
        },
        *message);
    check(is_peer(origin));
    check(!verdict.acting_nick || !verdict.acting_nick->empty());
    if (const auto* relayed = std::get_if<protocol::GuildRelayedMessage>(message)) {
      const bool relayable = relay_capability(relayed->type).has_value();
      check(relayable == (relayed->type == 430 || relayed->type == 619 || relayed->type == 626 ||
                          relayed->type == 640 || relayed->type == 641 || relayed->type == 751 ||
                          relayed->type == 752));
      check(relayable || !protocol::is_valid_relayed_body(relayed->type, relayed->body));
    }
    break;
  }
  }
  return 0;
}
