#pragma once

// The frames of the initial sync towards a new link, as wire bytes, and the
// registered-account batch of that sync.
//
// Every frame of the burst is built before the first byte goes out (the burst is counted
// against its budget first), so they are held as finished wire bytes: header words in
// the link's byte order, then the payload. The types the sync sends as broadcasts (214,
// 400, 8010, 8011, 8023 to 8026, 8029, 8031, 8032; is_link_sync_envelope_type) go inside
// an 8003 envelope from this server's id; the others (8008, 8009, 8012) as they are.
//
// Registered-account batch: the marker 8025, then one 8026 per account, in the accounts'
// order. A row carries the account's credential in its link form (the sealed password
// opened with the application cipher and re-encoded), then by dialect:
//
//   Kestrum     state, created, created by, last set by, the point balance (0 without
//               one), the online rate, the rate flag (0 or 1), the rate's update time
//               ("-" "-" "-" without a known rate), the last IPv6 address or "-", the
//               balance's update time in Unix milliseconds (0 without one), the
//               account's version, its claim time (0: not a claim) and its
//               registration time in milliseconds (0: not known)
//   RozuzUdo23  state, its low 4 bits only
//   Vantrel     state, its low 4 bits, the point balance, then 0 0 0
//   RozuzUdo24  state, created, created by, last set by
//
// An account without a sealed password of at least 12 bytes, one that does not open, a
// credential that is not UTF-8, a text the link's encoding cannot hold or a row longer
// than the frame limit is unsendable: on a tolerant link it is left out with
// "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-account-skipped
// reason=unsendable count=<n>", otherwise the whole batch is refused.
//
// Credentials: every buffer that held one (an opened password, a payload, a frame) is
// overwritten with zeros before it is released. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/link_dialect.hpp"
#include "persistence/accounts/account_row_checks.hpp"
#include "persistence/links/registered_sync_rows.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

// One finished frame; its bytes are wiped when it is released (some carry credentials).
class SyncWireFrame {
public:
  SyncWireFrame() = default;
  explicit SyncWireFrame(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
  SyncWireFrame(SyncWireFrame&& other) noexcept;
  SyncWireFrame& operator=(SyncWireFrame&& other) noexcept;
  SyncWireFrame(const SyncWireFrame&) = delete;
  SyncWireFrame& operator=(const SyncWireFrame&) = delete;
  ~SyncWireFrame();

  [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

private:
  std::string bytes_;
};

// How the frames of one link are written.
struct SyncFrameForm {
  LinkDialect dialect = LinkDialect::Kestrum;
  bool utf8 = true;        // texts in UTF-8, else strictly in CP932
  bool big_endian = true;  // header words
  std::size_t max_payload = 0;
  std::int32_t own_server_id = 0; // the envelopes' origin
};

// The frame of `message_type` around `payload`, enveloped when the sync sends the type as
// a broadcast. None when the payload (or the envelope) is longer than the frame limit.
// The payload is wiped once copied.
[[nodiscard]] std::optional<SyncWireFrame> sync_wire_frame(std::uint16_t message_type,
                                                           std::string payload,
                                                           const SyncFrameForm& form);

struct RegisteredBatchRow {
  AccountId account;
  SyncWireFrame frame;
};

struct RegisteredBatch {
  SyncWireFrame marker;
  std::vector<RegisteredBatchRow> rows;
};

// None when the marker cannot be framed, and on a link that is not `tolerant` when any
// account is unsendable.
[[nodiscard]] std::optional<RegisteredBatch>
build_registered_batch(std::span<const LinkSyncAccount> accounts, const ApplicationCipher* cipher,
                       const SyncFrameForm& form,
                       const std::map<AccountId, StoredPointBalance>& balances,
                       const std::map<AccountId, RegisteredAccountActivity>& activity,
                       bool tolerant);

} // namespace kestrum
