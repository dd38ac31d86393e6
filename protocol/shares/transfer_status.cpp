#include "protocol/shares/transfer_status.hpp"

#include <limits>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

// The word as a 16-bit number that is 0 or more; none when it does not read as a signed
// 16-bit number or is negative.
std::optional<std::uint16_t> status_figure(std::string_view word) {
  const std::optional<std::int32_t> value = parse_int32(word);
  if (!value || *value < 0 || *value > std::numeric_limits<std::int16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

} // namespace

std::optional<TransferStatusChange> parse_transfer_status(std::uint16_t message_type,
                                                          std::string_view payload) {
  using Kind = TransferStatusChange::Kind;
  TransferStatusChange change;
  switch (message_type) {
  case wire(MessageType::DownloadStarted): change.kind = Kind::DownloadStarted; return change;
  case wire(MessageType::DownloadComplete): change.kind = Kind::DownloadEnded; return change;
  case wire(MessageType::UploadStarted): change.kind = Kind::UploadStarted; return change;
  case wire(MessageType::UploadComplete): change.kind = Kind::UploadEnded; return change;
  case wire(MessageType::TransferStatusReport): break;
  default: return std::nullopt;
  }
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 4) {
    return std::nullopt;
  }
  change.kind = Kind::StatusReport;
  change.downloads = status_figure(tokens[0].in(payload)).value_or(0);
  change.uploads = status_figure(tokens[1].in(payload)).value_or(0);
  change.third = status_figure(tokens[2].in(payload));
  change.fourth = status_figure(tokens[3].in(payload));
  return change;
}

} // namespace kestrum::protocol
