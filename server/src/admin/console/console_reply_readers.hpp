#pragma once

// Reading what the server answered the console user, for the web console's answers.
// Every frame is an encoded OpenNap frame (length, type, payload); one shorter than its
// 4-byte header counts for nothing.
//
// examine_console_reply looks at the frames of one action: whether an error message
// (404) or a join acknowledgement (405) is among them, and the text of the first 404
// whose payload reads in the console's encoding (none when no 404 reads).
//
// parse_whois_reply reads one whois answer: its payload's fields (tokenize_payload),
// every one of which must read in the console's encoding, else the frame is skipped.
//   604 with 10 or more fields: online; name, level, onlineSeconds, channels (trimmed),
//       status, shared, downloads, uploads, speed (0-255), software; with 17 or more
//       fields also totalDownloads, totalUploads, ip, connectingPort, dataPort and
//       server (field 16; field 15 is not shown).
//   605 with 3 or more fields: offline; name, level, lastSeen.
// A number field that does not read (parse_console_number) leaves its member out.
//
// parse_console_number: an optional "+", then one or more ASCII digits, within the
// range; anything else (a minus sign, a lone sign, a letter, an overflow) is none.
//
// ConsoleBrowseCollector gathers one browse answer frame by frame: 212 results become
// entries (field 1 the file name in the console's encoding, fields 3 to 6 size, bitrate,
// frequency and seconds) while fewer than kConsoleBrowseMaxEntries are held, later ones
// are skipped; the first 404 that reads is kept as the message; 213 ends the browse as
// complete. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/admin_api/console_documents.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

inline constexpr std::size_t kConsoleBrowseMaxEntries = 20000;

struct ConsoleReplyVerdict {
  bool error_seen = false;
  bool acknowledged = false;
  std::optional<std::string> error_text;
};

[[nodiscard]] ConsoleReplyVerdict examine_console_reply(std::span<const protocol::SharedBytes> frames,
                                                        bool utf8);

[[nodiscard]] inline std::optional<std::uint64_t> parse_console_number(std::string_view token,
                                                                       std::uint64_t max = UINT64_MAX) noexcept {
  return encoding::parse_unsigned_decimal(token, max);
}

[[nodiscard]] std::optional<admin_api::WhoisDocument> parse_whois_reply(std::string_view frame,
                                                                        bool utf8);

// The whois answer among `frames`: the first that parses (none when none does).
[[nodiscard]] std::optional<admin_api::WhoisDocument>
first_whois_reply(std::span<const protocol::SharedBytes> frames, bool utf8);

[[nodiscard]] std::optional<admin_api::BrowseFileRow> parse_browse_entry(std::string_view frame,
                                                                         bool utf8);

class ConsoleBrowseCollector {
public:
  explicit ConsoleBrowseCollector(bool utf8) : utf8_(utf8) {}

  // Takes one frame; true once the browse has ended (213).
  bool take(std::string_view frame);
  // The stream of results ended without a 213: the answer is still complete.
  void finish() noexcept { document_.complete = true; }

  [[nodiscard]] const admin_api::BrowseDocument& document() const noexcept { return document_; }

private:
  bool utf8_;
  admin_api::BrowseDocument document_;
};

} // namespace kestrum
