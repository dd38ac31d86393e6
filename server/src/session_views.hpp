#pragma once

// The records that the session registry's lookups return about one user or terminal.
// Every field is a copy taken under the registry lock; texts are owned; shared parts are
// new references. None of them refers into the registry.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "network_address.hpp"
#include "session_close_signal.hpp"
#include "session_handle.hpp"
#include "session_record.hpp"
#include "user_level.hpp"

namespace kestrum {

// The whois view of one terminal. `shared_files` is the live figure of the share
// catalogue when one is installed.
struct UserProfile {
  TransferCounters transfer_counters;
  UserLevel level = UserLevel::User;
  std::string name;
  std::string client;
  std::optional<std::pair<Ipv4Octets, std::uint16_t>> public_ipv4;
  SessionHandle handle;
  std::uint64_t shared_files = 0;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::uint16_t connecting_port = 0;
  std::optional<Ipv4Octets> ipv4_address;
  bool whois_notice_off = false;
  bool cloaked = false;
  std::uint8_t xkp_login_flag = 0;
  std::uint8_t link_speed = 0;
};

// A short view of one terminal. When the terminal is not found the summary still comes
// back, with `level` set to kAbsentSummaryLevel and the asked handle.
struct SessionSummary {
  static constexpr std::uint64_t kAbsentSummaryLevel = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t level = kAbsentSummaryLevel;
  std::string name;
  std::optional<std::pair<Ipv4Octets, std::uint16_t>> public_ipv4;
  SessionHandle handle;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  bool muzzled = false;
  bool error_notice_off = false;
  std::optional<Ipv4Octets> ipv4_address;
  bool xkp_9274_on = false;

  [[nodiscard]] bool found() const noexcept { return level != kAbsentSummaryLevel; }
};

// What account commands need of a live terminal that logged in with a password.
struct SessionAccountView {
  SessionIdentity identity; // transfer counters and every identity field
  bool whois_notice_off = false;
  std::string login_secret;
  SessionHandle handle;
};

struct TerminalView {
  std::string client;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::uint16_t connecting_port = 0;
  IpAddress address;
  std::optional<Ipv4Octets> ipv4_address;
};

// What the guild's presence announcement shows of a user.
struct PresenceProfile {
  SessionHandle handle;
  std::string name;
  UserLevel level = UserLevel::User;
  std::uint64_t shared_files = 0; // live figure when a share catalogue is installed
  std::uint8_t link_speed = 0;
  std::string client;
  bool cloaked = false;
  std::uint64_t login_time = 0;
};

struct TerminalHandlePair {
  SessionHandle handle;
  std::uint16_t data_port = 0;
};

// One entry of a user and, when it is committed, its close signal.
struct CloseWatchPair {
  SessionHandle handle;
  std::optional<CloseSignalSender> control;
};

enum class ShareAnswer : std::uint8_t { No, Yes, Unknown };

} // namespace kestrum
