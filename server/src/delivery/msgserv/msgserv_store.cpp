/*
 * Supplies the defaults of a message store: insert, clear and delete succeed without touching
 * anything, and report zero rows or no match. store_message stamps a message with the current
 * local time and passes it to the virtual insert_message, so a derived store that overrides only
 * the insert still gets the stamping.
 */
#include "delivery/msgserv/msgserv_store.hpp"

#include <chrono>

#include "core/unix_time.hpp"
#include "texts/local_time_text.hpp"

namespace kestrum {

std::expected<std::int64_t, AccountStoreError>
MsgServStore::insert_message(std::string_view /*recipient*/, std::string_view /*sender*/,
                             std::string_view /*date*/, std::string_view /*time*/,
                             std::string_view /*body*/) const {
  return 0;
}

std::expected<std::int64_t, AccountStoreError>
MsgServStore::clear_messages(std::string_view /*recipient*/) const {
  return 0;
}

std::expected<bool, AccountStoreError>
MsgServStore::delete_matching_message(std::string_view /*recipient*/, std::string_view /*date*/,
                                      std::string_view /*time*/, std::string_view /*sender*/,
                                      std::string_view /*body*/) const {
  return false;
}

std::expected<bool, AccountStoreError> MsgServStore::store_message(std::string_view recipient,
                                                                   std::string_view body,
                                                                   std::string_view sender) const {
  // Date and time come from one reading of the clock, so they cannot fall on different sides of
  // midnight.
  const auto [date, time] =
      format_local_date_and_time(static_cast<std::uint64_t>(unix_time_now_secs()));
  auto written = insert_message(recipient, sender, date, time, body);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  // Zero rows is a refusal, not an error: the caller gets false and can tell it from a failed
  // write.
  return *written == 1;
}

} // namespace kestrum
