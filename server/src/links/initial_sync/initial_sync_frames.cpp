#include "links/initial_sync/initial_sync_frames.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/frames/link_credential_text.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/frames/wiped_bytes.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "persistence/links/link_sync_credential_row.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kSyncFrameHeader = 4;
constexpr std::size_t kSyncWireLimit = 65535;
constexpr std::size_t kSealedNonceLength = 12;
constexpr std::uint64_t kShortRowStateMask = 0x0F;

void put_header_word(std::string& out, std::size_t at, std::uint16_t word, bool big_endian) {
  const auto high = static_cast<char>(word >> 8U);
  const auto low = static_cast<char>(word & 0xFFU);
  out[at] = big_endian ? high : low;
  out[at + 1] = big_endian ? low : high;
}

std::optional<SyncWireFrame> frame_sync_bytes(std::uint16_t type, std::string_view payload,
                                    std::size_t max_payload, bool big_endian) {
  if (payload.size() > max_payload || payload.size() > kSyncWireLimit) {
    return std::nullopt;
  }
  std::string bytes(kSyncFrameHeader + payload.size(), '\0');
  put_header_word(bytes, 0, static_cast<std::uint16_t>(payload.size()), big_endian);
  put_header_word(bytes, 2, type, big_endian);
  bytes.replace(kSyncFrameHeader, payload.size(), payload);
  return SyncWireFrame(std::move(bytes));
}

void push_activity(LinkPayloadWriter& writer, const RegisteredAccountActivity* entry) {
  const bool rate_known = entry != nullptr && entry->online_rate && std::isfinite(*entry->online_rate);
  if (rate_known) {
    // The peer reads a plain decimal: never in exponent form.
    writer.push_f64(*entry->online_rate);
    writer.push_i64(stored_rate_online(entry->rate_online.value_or(0)) ? 1 : 0);
    writer.push_i64(entry->rate_updated_at.value_or(0));
  } else {
    writer.push_text_raw("-");
    writer.push_text_raw("-");
    writer.push_text_raw("-");
  }
  writer.push_text_raw(entry != nullptr && entry->last_ipv6 ? *entry->last_ipv6 : std::string("-"));
}

// The row's 8026 payload; none when the account is unsendable.
std::optional<std::string> registered_row_payload(
    const LinkSyncAccount& account, const ApplicationCipher* cipher, const SyncFrameForm& form,
    const std::map<AccountId, StoredPointBalance>& balances,
    const std::map<AccountId, RegisteredAccountActivity>& activity) {
  if (!account.password_ciphertext || account.password_ciphertext->size() < kSealedNonceLength) {
    return std::nullopt;
  }
  const LinkSyncCredentialRow sealed{*account.password_ciphertext, account.rozuzudo_encoded, false};
  std::optional<LinkCredentialText> credential =
      build_link_credential_text(std::nullopt, false, &sealed, cipher);
  if (!credential) {
    return std::nullopt;
  }
  const auto balance = balances.find(account.id);
  const std::int64_t points = balance == balances.end() ? 0 : balance->second.balance;
  LinkPayloadWriter writer(form.utf8);
  writer.push_text(account.username);
  writer.push_text_bytes(credential->bytes.view());
  writer.push_i64(account.level);
  // The counters are never negative (validate_link_sync_account): each is its u64.
  const LinkSyncCounters& counters = account.counters;
  writer.push_u64(counters.downloads);
  writer.push_u64(counters.uploads);
  writer.push_u64(counters.last_ipv4);
  writer.push_u64(counters.last_seen);
  switch (form.dialect) {
  case LinkDialect::Kestrum: {
    writer.push_u64(counters.state_bits);
    writer.push_u64(account.created);
    writer.push_text(account.created_by);
    writer.push_text(account.last_set_by);
    writer.push_i64(points);
    const auto entry = activity.find(account.id);
    push_activity(writer, entry == activity.end() ? nullptr : &entry->second);
    writer.push_i64(balance == balances.end() ? 0 : balance->second.updated_ms);
    // The account's version, claim and registration times, by which the peer chooses
    // between copies.
    writer.push_u64(account.changed_at);
    writer.push_u64(account.claimed_at);
    writer.push_u64(account.registered_at);
    break;
  }
  case LinkDialect::RozuzUdo23:
    writer.push_u64(counters.state_bits & kShortRowStateMask);
    break;
  case LinkDialect::Vantrel:
    writer.push_u64(counters.state_bits & kShortRowStateMask);
    writer.push_i64(points);
    writer.push_i32(0);
    writer.push_i32(0);
    writer.push_i32(0);
    break;
  default:
    writer.push_u64(counters.state_bits);
    writer.push_u64(account.created);
    writer.push_text(account.created_by);
    writer.push_text(account.last_set_by);
    break;
  }
  if (!writer.ok()) {
    return std::nullopt;
  }
  return std::move(writer).take_payload();
}

} // namespace

SyncWireFrame::SyncWireFrame(SyncWireFrame&& other) noexcept : bytes_(std::move(other.bytes_)) {
  wipe_bytes(other.bytes_);
  other.bytes_.clear();
}

SyncWireFrame& SyncWireFrame::operator=(SyncWireFrame&& other) noexcept {
  if (this != &other) {
    wipe_bytes(bytes_);
    bytes_ = std::move(other.bytes_);
    wipe_bytes(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SyncWireFrame::~SyncWireFrame() {
  wipe_bytes(bytes_);
}

std::optional<SyncWireFrame> sync_wire_frame(std::uint16_t message_type, std::string payload,
                                             const SyncFrameForm& form) {
  std::optional<SyncWireFrame> frame;
  if (is_link_sync_envelope_type(message_type)) {
    std::string enveloped = std::to_string(message_type) + ' ' + std::to_string(form.own_server_id) + ' ';
    enveloped += payload;
    frame = frame_sync_bytes(wire(MessageType::LinkRoutedFrame), enveloped, form.max_payload,
                             form.big_endian);
    wipe_bytes(enveloped);
  } else {
    frame = frame_sync_bytes(message_type, payload, form.max_payload, form.big_endian);
  }
  wipe_bytes(payload);
  return frame;
}

std::optional<RegisteredBatch>
build_registered_batch(std::span<const LinkSyncAccount> accounts, const ApplicationCipher* cipher,
                       const SyncFrameForm& form,
                       const std::map<AccountId, StoredPointBalance>& balances,
                       const std::map<AccountId, RegisteredAccountActivity>& activity,
                       bool tolerant) {
  std::optional<SyncWireFrame> marker =
      sync_wire_frame(wire(MessageType::LinkRegisteredMarker), std::string(), form);
  if (!marker) {
    return std::nullopt;
  }
  RegisteredBatch batch{std::move(*marker), {}};
  batch.rows.reserve(accounts.size());
  std::uint64_t unsendable = 0;
  for (const LinkSyncAccount& account : accounts) {
    std::optional<std::string> payload = registered_row_payload(account, cipher, form, balances, activity);
    std::optional<SyncWireFrame> row =
        payload ? sync_wire_frame(wire(MessageType::LinkRegisteredRow), std::move(*payload), form)
                : std::nullopt;
    if (!row) {
      ++unsendable;
      continue;
    }
    batch.rows.push_back(RegisteredBatchRow{account.id, std::move(*row)});
  }
  if (unsendable > 0) {
    if (!tolerant) {
      return std::nullopt;
    }
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
        .field("error_id", "registered-account-skipped")
        .field("reason", "unsendable")
        .field("count", std::to_string(unsendable))
        .emit();
  }
  return batch;
}

} // namespace kestrum
