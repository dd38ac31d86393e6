#pragma once

// Transfer status reports (client to server): a download or upload that starts or ends,
// and the client's own transfer figures.
//
// Byte grammar:
//   218 download started, 219 download ended,
//   220 upload started,   221 upload ended      = any payload (not read)
//   8112 status report = word SP word SP word SP word [ SP ... ]
//       ; tokens as tokenize_payload cuts them; the first four are read:
//       ;   downloads, uploads  a signed 16-bit number (parse_int32 within
//       ;                       -32768..32767); one that does not read, or is
//       ;                       negative, counts as 0
//       ;   third, fourth       the same reading; absent when it does not read or
//       ;                       is negative (its top bit set as a 16-bit value)
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::protocol {

struct TransferStatusChange {
  enum class Kind : std::uint8_t {
    DownloadStarted, // 218
    DownloadEnded,   // 219
    UploadStarted,   // 220
    UploadEnded,     // 221
    StatusReport,    // 8112
  };
  Kind kind = Kind::DownloadStarted;
  // StatusReport only.
  std::uint16_t downloads = 0;
  std::uint16_t uploads = 0;
  std::optional<std::uint16_t> third{};
  std::optional<std::uint16_t> fourth{};

  friend bool operator==(const TransferStatusChange&, const TransferStatusChange&) = default;
};

// The change a message of `message_type` reports; none for another type and for an 8112
// with fewer than four words.
[[nodiscard]] std::optional<TransferStatusChange> parse_transfer_status(std::uint16_t message_type,
                                                                       std::string_view payload);

} // namespace kestrum::protocol
