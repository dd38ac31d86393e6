#pragma once

// The extension-protocol switches of one client session as the connection intake sets
// them for its transport and the negotiation later replaces them: one accept byte (0 or
// 1) per extension code in a fixed order, the hash switch and capability mask, and three
// session flags. Plain clients start with every switch off except the hello permission.
//
// The two shared extension records (the fingerprint cell and the identifier table) are
// created with the session only when the accept bytes of their codes are set; each sits
// behind its own lock because the login path reads them from another task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "extension/punch_tracker.hpp"

namespace kestrum {

// Index of each code's accept byte in XkpFlags::accept, named as its code
// (protocol::XkpCode).
enum class XkpAccept : std::uint8_t {
  LargePayloads = 0,      // 9203; also selects the entry of the payload-limit pair
  Tls = 1,                // 9210
  HashRequests = 2,       // 9274
  Fingerprint = 3,        // 9205
  Compression = 4,        // 9230
  ShareDone = 5,          // 9240
  ShareTakeover = 6,      // 9260
  PrivateMessageCopy = 7, // 9320
  BackupStorage = 8,      // 9330
  SettingsQuery = 9,      // 9207
  Utf8Text = 10,          // 9290
  Punch = 11,             // 9270
};

inline constexpr std::size_t kXkpAcceptCount = 12;

struct XkpFlags {
  std::array<std::uint8_t, kXkpAcceptCount> accept{};
  std::uint32_t hash_on = 0;
  std::uint32_t capability_mask = 0;
  bool hello_permitted = true;
  bool extended = false;
  bool login_flag = false;

  [[nodiscard]] bool accepts(XkpAccept code) const noexcept {
    return accept[static_cast<std::size_t>(code)] != 0;
  }

  friend bool operator==(const XkpFlags&, const XkpFlags&) = default;
};

// The switches of a session that negotiates inside the session (plain TCP and the
// encrypted stream): as above, with the extended negotiation permitted, so that its
// client may declare a fingerprint (9205) and join the backup exchange (9330). Without
// it neither could ever be accepted on any transport.
[[nodiscard]] inline XkpFlags in_session_negotiation_flags() noexcept {
  XkpFlags flags;
  flags.extended = true;
  return flags;
}

// The defaults the listener gives new sessions: the payload-limit pair (entry 0 unless
// 9203 is accepted; the service start puts the runtime settings' client payload limits
// here), the compression threshold (their xkpCompression size) and the text-encoding
// flag (true: UTF-8).
struct XkpDefaults {
  std::array<std::uint16_t, 2> payload_limits{65535, 65535};
  std::uint32_t compress_min_bytes = 512;
  bool utf8 = false;
};

// The fingerprint a client declared (9205), or none before a declaration and after a
// withdrawal. Shared with the login request and read by the relay of transfer messages;
// touch `fingerprint` only under `mutex`, one read or write per hold.
struct XkpFingerprintCell {
  std::mutex mutex;
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
};

// The hole-punch tokens the server has asked this client to punch and not yet seen
// answered (extension/punch_tracker.hpp: bounded, tokens expire). The transfer path adds,
// the extension handler reads the client's results.
struct XkpPunchTable {
  PunchTracker tracker;
};

} // namespace kestrum
