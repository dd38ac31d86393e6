/*
 * Turns session addresses, names, mode bits and registry entries into the normal forms and choices
 * that other code works with. The address helpers all rest on one test, `ipv4_form`, so a mapped
 * IPv6 address counts as IPv4 throughout. The other functions build keys, entries and recipients,
 * or pick one entry from a user's list. Nothing here takes a lock or keeps state between calls.
 */
#include "registry/session_record.hpp"

#include <fmt/format.h>

#include "core/public_ipv4.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {

std::optional<Ipv4Octets> ipv4_form(const IpAddress& address) noexcept {
  const auto& o = address.octets;
  if (address.is_v4()) {
    return Ipv4Octets{o[0], o[1], o[2], o[3]};
  }
  for (int i = 0; i < 10; ++i) {
    if (o[i] != 0) {
      return std::nullopt;
    }
  }
  if (o[10] != 0xff || o[11] != 0xff) {
    return std::nullopt;
  }
  return Ipv4Octets{o[12], o[13], o[14], o[15]};
}

IpAddress ipv4_unmapped(const IpAddress& address) noexcept {
  if (address.is_v4()) {
    return address;
  }
  const std::optional<Ipv4Octets> v4 = ipv4_form(address);
  if (!v4) {
    return address;
  }
  IpAddress out;
  out.family = IpAddress::Family::V4;
  std::copy(v4->begin(), v4->end(), out.octets.begin());
  return out;
}

bool is_plain_ipv6(const IpAddress& address) noexcept {
  return address.is_v6() && !ipv4_form(address);
}

std::string ipv4_octets_text(const std::optional<Ipv4Octets>& octets) {
  if (!octets) {
    return "0.0.0.0";
  }
  return fmt::format("{}.{}.{}.{}", (*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
}

std::string nick_key(std::string_view nickname) {
  return encoding::unicode_lowercase(nickname);
}

// The zero byte sorts below every other byte, so while names hold no zero byte, all sessions of
// "bob" stay together and come before those of "bob1".
std::string sorted_session_key(std::string_view username_key, const SessionId& id) {
  std::string key;
  key.reserve(username_key.size() + 1 + kSessionIdTextLength);
  key.append(username_key);
  key.push_back('\0');
  append_session_id_text(key, id);
  return key;
}

// The flags are copies of single mask bits, a set bit meaning the notice is off; changing
// `mode_mask` directly would leave them stale.
void set_mode_mask(SessionIdentity& identity, std::uint64_t mode_mask) noexcept {
  identity.mode_mask = mode_mask;
  identity.error_notice_off = (mode_mask & protocol::kUserModeError) != 0;
  identity.level_notice_off = (mode_mask & protocol::kUserModeLevel) != 0;
  identity.kill_notice_off = (mode_mask & protocol::kUserModeKill) != 0;
  identity.cloak_notice_off = (mode_mask & protocol::kUserModeCloak) != 0;
  identity.friend_notice_off = (mode_mask & protocol::kUserModeMfriend) != 0;
  identity.wallop_notice_off = (mode_mask & protocol::kUserModeWallop) != 0;
}

SessionRecipient recipient_of(const SessionRecord& record) {
  return SessionRecipient{
      .identity = record.identity,
      .alive = record.alive,
      .outbox = record.outbox,
      .control = record.control,
      .handle = record.handle,
  };
}

std::optional<std::pair<Ipv4Octets, std::uint16_t>>
public_ipv4(const SessionRecord& record) noexcept {
  if (!record.xkp_punch_table || record.connecting_port == 0) {
    return std::nullopt;
  }
  const std::optional<Ipv4Octets> v4 = ipv4_form(record.address);
  // The range test gets the unmapped form, so a mapped address is judged by its IPv4 octets.
  if (!v4 || !is_public_ipv4(ipv4_unmapped(record.address))) {
    return std::nullopt;
  }
  return std::pair{*v4, record.connecting_port};
}

SessionEntry new_reservation(const SessionId& id, std::uint64_t generation,
                             std::uint64_t terminal) {
  SessionEntry entry;
  // Each reservation gets its own flag, already true before any record is attached.
  entry.alive = std::make_shared<std::atomic<bool>>(true);
  entry.id = id;
  entry.generation = generation;
  entry.terminal = terminal;
  return entry;
}

// Preference runs from a committed, non-closing entry with a data port, to the first non-closing
// committed one, the first committed one even if closing, then the front entry. With A closing, B
// live without a port and C live with one, C wins; without C, B does. Null only for an empty list;
// the pointer refers into `terminals` and lasts only while that vector is unchanged.
const SessionEntry* preferred_terminal(const std::vector<SessionEntry>& terminals) noexcept {
  const SessionEntry* first_live = nullptr;
  const SessionEntry* first_committed = nullptr;
  for (const SessionEntry& entry : terminals) {
    if (!entry.committed()) {
      continue;
    }
    if (!entry.closing) {
      if (entry.record->identity.data_port != 0) {
        return &entry;
      }
      if (first_live == nullptr) {
        first_live = &entry;
      }
    }
    if (first_committed == nullptr) {
      first_committed = &entry;
    }
  }
  if (first_live != nullptr) {
    return first_live;
  }
  if (first_committed != nullptr) {
    return first_committed;
  }
  return terminals.empty() ? nullptr : &terminals.front();
}

} // namespace kestrum
