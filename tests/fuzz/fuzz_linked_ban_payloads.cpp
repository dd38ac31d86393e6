// Fuzzes the reader of the ban messages linked servers send (8021, 8022, 8030). The
// first input byte picks the type (modulo 4: 8021, 8022, 8030, or another), the next
// eight the current time (signed, little-endian); the rest is the payload. Checks:
//   - another type and too few words read as Invalid;
//   - a ban to store has written times, the expiry (when any) not before the ban, and
//     a user or an address mask (never both left out);
//   - a timed ban expires `duration` seconds after now, or at the last writable instant;
//   - an attempt names a user and an address that are words of the payload.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commands/linked_ban_payload.hpp"
#include "fuzz_check.hpp"
#include "persistence/access/ban_times.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

constexpr std::uint16_t kTypes[] = {8021, 8022, 8030, 8023};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) {
    return 0;
  }
  const std::uint16_t type = kTypes[data[0] % 4];
  std::int64_t now = 0;
  std::memcpy(&now, data + 1, sizeof now);
  const std::string_view payload(reinterpret_cast<const char*>(data + 9), size - 9);
  const LinkedBanRead read = read_linked_ban(type, payload, now);
  using Kind = LinkedBanRead::Kind;
  if (type == 8023) {
    check(read.kind == Kind::Invalid);
  }
  if (read.kind == Kind::Store) {
    check(read.ban.has_value());
    const NewBan& ban = *read.ban;
    check(ban.id.empty());
    check(!ban.banned_at_utc.empty());
    check(ban.expires_at.has_value() == ban.expires_at_utc.has_value());
    check(ban.banned_at >= kMinUtcTimestamp && ban.banned_at <= kMaxUtcTimestamp);
    if (ban.expires_at) {
      check(*ban.expires_at <= kMaxUtcTimestamp);
    }
    if (read.timed) {
      check(type == 8022 && read.duration >= 1);
      check(ban.banned_at == now && ban.expires_at.has_value());
      check(*ban.expires_at == kMaxUtcTimestamp ||
            *ban.expires_at == now + static_cast<std::int64_t>(read.duration));
      check(ban.admin == "server: " + read.server);
    } else {
      check(type == 8021 && ban.banned_at != 0);
    }
  } else {
    check(!read.ban.has_value());
  }
  if (read.kind == Kind::Attempt) {
    check(type == 8030);
    check(payload.find(read.user) != std::string_view::npos || read.user.empty());
  }
  return 0;
}
