/*
 * Reads and writes the link's two stored JSON documents and keeps the in-memory status record in
 * step with them. Both loads go through read_section and take no lock, so they can run inside a
 * change that already holds state_lock_. A store of the link document ends by copying its halt
 * word into the status record as a code, under status_lock_. That fixes the lock order:
 * state_lock_ first, status_lock_ inside it.
 */
#include "dyndns/skerrow_link.hpp"

#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "json/json_read_error.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

SkerrowError link_storage_error() { return SkerrowError{SkerrowError::Kind::Storage, {}, {}}; }

// The stored text of `section`: none without a row (or with NULL); Storage when the
// database fails.
std::expected<std::optional<std::string>, SkerrowError> read_section(const Database& db,
                                                                     std::string_view section) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(link_storage_error());
  }
  auto text = read_side_section_text(*connection, section);
  if (!text) {
    return std::unexpected(link_storage_error());
  }
  return std::move(*text);
}

} // namespace

// The limit is tested before adding, because signed overflow is undefined in C++. With now = kMax
// - 5 and seconds = 10, now exceeds kMax - 10 and the result is kMax.
std::int64_t saturating_add_seconds(std::int64_t now, std::int64_t seconds) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds > 0 && now > kMax - seconds) {
    return kMax;
  }
  if (seconds < 0 && now < kMin - seconds) {
    return kMin;
  }
  return now + seconds;
}

std::int64_t saturating_elapsed_seconds(std::int64_t now, std::int64_t then) noexcept {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, then, &elapsed)) {
    // A difference overflows only when the signs differ, so the larger operand tells which end was
    // passed.
    return now > then ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed;
}

SkerrowLink::SkerrowLink(Database db, std::shared_ptr<const SkerrowTransport> transport,
                         SkerrowOrigins origins,
                         const boost::asio::any_io_executor& signals_executor,
                         SkerrowLinkServices services)
    : db_(std::move(db)), transport_(std::move(transport)), origins_(std::move(origins)),
      services_(std::move(services)), update_signal_(signals_executor),
      registration_signal_(signals_executor), change_signal_(signals_executor) {
  // The accessors of these two services dereference them untested, so they must never stay null.
  // host_addresses may: its accessor returns a pointer that callers check.
  if (!services_.port_check_limiter) {
    services_.port_check_limiter = std::make_shared<PortCheckLimiter>();
  }
  if (!services_.detected_external_address) {
    services_.detected_external_address = std::make_shared<DetectedExternalAddress>();
  }
}

std::expected<SkerrowLinkState, SkerrowError> SkerrowLink::load_state(const Database& db) {
  auto text = read_section(db, kSkerrowLinkSection);
  if (!text) {
    return std::unexpected(text.error());
  }
  // Two layers: the outer one failed if the database did, the inner one is empty when nothing is
  // stored.
  if (!*text) {
    return SkerrowLinkState{};
  }
  auto state = json_from_text<SkerrowLinkState>(**text);
  if (!state) {
    // The documents hold sealed values and an e-mail address, so a found string is not
    // quoted.
    DiagnosticLine("KESTRUM_SKERROW_LINK_UNREADABLE")
        .field("error", error_text_without_found_string(std::move(state.error())))
        .emit();
    // An error and not an empty document, so that a load, change and store cannot replace an
    // unreadable account with a blank one.
    return std::unexpected(link_storage_error());
  }
  settle_loaded_link_state(*state);
  return std::move(*state);
}

std::expected<void, SkerrowError> SkerrowLink::store_state(const SkerrowLinkState& state) {
  // A copy, since `state` is const and one field is dropped before writing.
  SkerrowLinkState written = state;
  written.fqdn.reset(); // never written; the field exists only while a document is read
  const std::string text = json_to_text(written);
  auto connection = db_.open_connection();
  if (!connection ||
      !upsert_settings_section_text(*connection, kSkerrowLinkSection, text, kSkerrowLinkUpdater)) {
    return std::unexpected(link_storage_error());
  }
  // The caller still holds state_lock() here while status_lock_ is taken. A change_update_status
  // callback that took state_lock() could therefore deadlock.
  set_halt_code(state);
  return {};
}

std::expected<SkerrowIpv6State, SkerrowError> SkerrowLink::load_ipv6_state() const {
  auto text = read_section(db_, kSkerrowIpv6Section);
  if (!text) {
    return std::unexpected(text.error());
  }
  if (!*text) {
    return SkerrowIpv6State{};
  }
  auto state = json_from_text<SkerrowIpv6State>(**text);
  if (!state) {
    DiagnosticLine("KESTRUM_SKERROW_IPV6_UNREADABLE")
        .field("error", error_text_without_found_string(std::move(state.error())))
        .emit();
    return SkerrowIpv6State{};
  }
  // A document that only says deletions are pending (an older writer kept no list)
  // means every served host.
  if (state->delete_pending && state->pending_hosts.empty()) {
    // Must stay a lock-free load: change_ipv6_state calls this function with state_lock_ held, and
    // std::mutex cannot be locked twice by one thread. A failure is passed on, because an empty
    // list would look as if no deletion were left.
    auto link = load_state(db_);
    if (!link) {
      return std::unexpected(link.error());
    }
    state->pending_hosts = stored_host_names(*link);
  }
  return std::move(*state);
}

std::expected<void, SkerrowError> SkerrowLink::store_ipv6_state(const SkerrowIpv6State& state) {
  // The read, the merge and the write share one transaction, so no other writer's keys are lost
  // between them.
  auto write = begin_immediate_write(db_);
  if (!write) {
    return std::unexpected(link_storage_error());
  }
  auto& [connection, transaction] = *write;
  auto document = read_side_section_object(*connection, kSkerrowIpv6Section);
  if (!document) {
    return std::unexpected(link_storage_error());
  }
  for (auto& [key, value] : state.to_json_object()) {
    // A plain insert would keep the old value of a key that is already stored.
    document->insert_or_assign(key, std::move(value));
  }
  if (!upsert_settings_section(*connection, kSkerrowIpv6Section, *document, kSkerrowLinkUpdater) ||
      !transaction.commit()) {
    return std::unexpected(link_storage_error());
  }
  return {};
}

// Takes state_lock_ itself, so the caller must not hold it. An account replaced while the request
// ran is no error: the refusal concerned the old one, and the new one must not be halted for it.
std::expected<void, SkerrowError> SkerrowLink::halt_on_bad_credentials(std::string_view email) {
  const std::lock_guard lock(state_lock_);
  auto state = load_state(db_);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->account || state->account->email != email) {
    return {};
  }
  state->halted = std::string(skerrow_result_word(SkerrowResultCode::Badauth));
  return store_state(*state);
}

void SkerrowLink::set_halt_code(const SkerrowLinkState& state) {
  // Worked out before the lock is taken, to hold it only for the assignment. Without a halt word
  // it stays empty, which clears an earlier code.
  std::optional<SkerrowResultCode> halt_code;
  if (const std::optional<std::string_view> word = link_halt_word(state)) {
    halt_code = skerrow_result_code(*word);
  }
  const std::lock_guard lock(status_lock_);
  status_.halt_code = halt_code;
}

void SkerrowLink::refresh_halt_code() {
  if (auto state = load_state(db_)) {
    set_halt_code(*state);
  }
}

std::uint8_t SkerrowLink::halt_code_number() const {
  const std::lock_guard lock(status_lock_);
  // A result code numbered 255 could not be told from kNotHalted, so that number must stay free in
  // SkerrowResultCode.
  return status_.halt_code ? static_cast<std::uint8_t>(*status_.halt_code) : kNotHalted;
}

SkerrowUpdateStatus SkerrowLink::update_status() const {
  const std::lock_guard lock(status_lock_);
  // The copy is made before the guard releases the lock, so its fields belong to one moment.
  return status_;
}

} // namespace kestrum
