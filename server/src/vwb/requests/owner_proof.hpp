#pragma once

// Owner proofs: a backup owner is a user name with a 32-byte Ed25519 public key, and a
// session proves it acts for one by signing the one-time challenge of its owner listing.
//   9337 / 9376 = owner-key " " signature [ " " credential ]
//   owner-key   = 64 lower-case hex digits; signature = 128
//   credential  = unpadded Base64url that decodes to 1 to 1023 bytes; the text itself is
//                 signed and stored
// The signed message is the request's label (26 bytes; a 9337 signature never passes as
// a 9376 one or the reverse), one zero byte, the ledger key, the challenge and the
// credential text. The labels are part of what clients speak: fixed for ever.
//
// Pure; OpenSSL verifies (RFC 8032).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

inline constexpr std::string_view kOwnerProofLabel = "kestrum-vwb-owner-proof-v1";
inline constexpr std::string_view kOwnerClearLabel = "kestrum-vwb-owner-clear-v1";
static_assert(kOwnerProofLabel.size() == 26 && kOwnerClearLabel.size() == 26);

enum class OwnerProofMode : std::uint8_t { Proof, Clear };

using OwnerSignature = std::array<std::uint8_t, 64>;

struct OwnerProof {
  BackupKey32 owner_key{};
  OwnerSignature signature{};
  std::optional<std::string> credential; // the text as sent
};

[[nodiscard]] std::optional<OwnerProof> parse_owner_proof(std::string_view payload);

[[nodiscard]] std::string owner_proof_message(OwnerProofMode mode, const BackupKey16& ledger_key,
                                              const BackupKey32& challenge,
                                              const std::optional<std::string>& credential);

[[nodiscard]] bool verify_owner_signature(const BackupKey32& owner_key, std::string_view message,
                                          const OwnerSignature& signature);

} // namespace kestrum
