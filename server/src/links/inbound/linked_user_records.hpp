#pragma once

// What the receive loop makes of a user record (8012, 8013) from a link: the directory
// entry the sink admits, and the points item of a registered user.
//
// A record carries a registered part when it has a points tail and a credential and, on
// a link whose records carry the extension, a balance time: a publisher writes the time
// only for a user logged in to a registered account. The points item then holds copies
// of the nick and the credential; the credential wipes itself wherever the item ends
// (delivered, refused or dropped).
//
// Record fields into the entry: 1 nick, 2 the published credential (the ghost check's
// password), 3 client, 4 level (outside 0..5: User), 5 address, 6 data port, 7 and 8 the
// total uploads and downloads, 9 and 10 the current ones (negative: 0), 13 link speed,
// 14 shared files, 15 the home server's handle (link_slot), 16 state bits (bit 0
// muzzled, bit 1 cloaked), 17 login time, 18 the points balance, the extension's
// balance time its second figure. The entry's link_id is the arrival link's generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_user_record.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/sync/remote_user_admission.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// The points part of a user record. Its owner is checked by the link that sent it, where
// the record has just placed the user under its server handle.
struct LinkedPointBalance {
  std::string nick;
  std::uint8_t level = 1;
  std::int64_t balance = 0;
  std::optional<std::int64_t> balance_time; // Unix milliseconds
  SecretBytes credential;
  bool is_full_state = false; // from an 8012 (true) or an 8013
};

[[nodiscard]] bool has_registered_part(const LinkUserRecord& record) noexcept;

// None when the record has no registered part.
[[nodiscard]] std::optional<LinkedPointBalance>
prepare_linked_point_balance(const LinkUserRecord& record, bool is_full_state);

[[nodiscard]] RemoteUserRecord remote_user_from_link_record(const LinkUserRecord& record,
                                                            std::uint64_t generation);

// Hands the item to the sink's points hook when the user is known behind the link of
// `generation`; a failed lookup writes "KESTRUM_POINTS_DEGRADED
// error_id=link-balance-owner-<label>". Without a sink nothing happens.
boost::asio::awaitable<void>
deliver_linked_point_balance(std::shared_ptr<ServerLinkRuntime> runtime, std::uint64_t generation,
                             LinkedPointBalance item);

} // namespace kestrum
