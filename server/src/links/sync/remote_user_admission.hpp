#pragma once

// Who owns a nick that a linked server reports: the values the inbound sink's admission
// operations (LinkInboundSink: preview_user_collisions, admit_remote_user_with_preview,
// report_remote_user) take and give, and the
// multi-login decision they ask.
//
// A remote user arrives as its directory entry: `link_id` is the link its record came
// through, `link_slot` the handle of its home server (whois and lists name that server
// through route_for_link), beside what the nick decision reads of the record.
//
// Multi-login decision (decide_multi_login): a registered newcomer may stand beside the
// nick's present holders as one more terminal of the same account only when
//   - the newcomer is registered and not Console, and the other holder the caller names
//     (one met earlier in the same batch) is not Console;
//   - every local terminal of the nick is registered and not Console;
//   - every directory entry of the nick behind another link is not Console;
//   - the stored account of the nick is a registered account whose level is not Console.
// A nick with no local terminal, no entry behind another link and no named holder is
// held by nobody the newcomer could join: unless the registry still holds the key (a
// reservation under way) the answer is no. Entries of the newcomer's own link are its
// own earlier reports and do not count. Reading the stored account blocks on the main
// database; a failed read writes "KESTRUM_SERVER_LINK_DEGRADED
// error_id=multi-login-account-lookup" and fails with MultiLoginAccountLookup.
//
// Nick claim (settle_nick_claim): what becomes of a newcomer whose nick is held. Not
// terminals of one account (the decision above says no): a clash, settled as the
// operation says. Terminals of one account with multi-login on: side by side. With
// multi-login off one user is online once, so one login keeps the nick on every server
// of the network: the one that logged in first, as a login here finds the name taken by
// whoever had it first; at the same second, the one on the server with the lower
// handle. Every server compares the same two logins, so every server keeps the same
// one; the other's server ends it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_level.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/sync/link_sink_error.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

class SessionRegistry;

// One remote user as a link reports it.
struct RemoteUserRecord {
  NetworkUserView entry{};
  bool registered = false; // the home server logged the user in to a registered account

  friend bool operator==(const RemoteUserRecord&, const RemoteUserRecord&) = default;
};

// What becomes of a newcomer whose nick is held (settle_nick_claim).
enum class NickClaim : std::uint8_t {
  Clash,  // not terminals of one account
  Share,  // terminals of one account, multi-login on: beside the holders
  Takes,  // one account, multi-login off: the newcomer logged in first; the holders go
  Yields, // one account, multi-login off: a holder logged in first; the newcomer is dropped
};

// One incoming nick that is already held, whether the newcomer may stand beside its
// holders (the multi-login decision), and its claim.
struct CollisionEntry {
  std::string nick{}; // as received
  bool may_share = false;
  NickClaim claim = NickClaim::Clash;

  friend bool operator==(const CollisionEntry&, const CollisionEntry&) = default;
};

// Which incoming nicks were held when the preview was taken, with the session registry's
// and the directory's revisions read then; any change of either makes it stale. Two
// previews are equal when all of that is.
struct CollisionPreview {
  std::vector<CollisionEntry> entries{};
  std::uint64_t session_revision = 0;
  std::uint64_t directory_revision = 0;

  friend bool operator==(const CollisionPreview&, const CollisionPreview&) = default;
};

// A local user that left to make room for a remote owner, as the departure
// announcement takes it.
struct RemoteDeparture {
  std::string nick{};
  bool hidden = false;

  friend bool operator==(const RemoteDeparture&, const RemoteDeparture&) = default;
};

// What an admission came to.
struct AdmissionOutcome {
  enum class Kind : std::uint8_t {
    // Local sessions were ended to make room; `departed` names the one to announce (the
    // preferred terminal's nick and hidden flag). Empty for a newcomer refused because a
    // local session keeps the nick; the newcomer is not in the directory either way.
    LocalEnded = 0,
    Replaced = 1, // the newcomer took the place of the nick's earlier remote entry
    Added = 2,    // the nick is new in the directory, or a further terminal beside it
  };
  Kind kind = Kind::Added;
  std::vector<RemoteDeparture> departed{};
  std::optional<NetworkUserView> replaced{}; // Replaced: the earlier entry

  friend bool operator==(const AdmissionOutcome&, const AdmissionOutcome&) = default;
};

// The stored level of the registered, present account with this nick key; none when
// there is no such account. Blocking.
using StoredAccountLevel =
    std::function<std::expected<std::optional<UserLevel>, AccountStoreError>(std::string_view key)>;

// The decision described above; `other_holder`: the level of a holder of the nick met
// earlier in the same batch on another server.
[[nodiscard]] std::expected<bool, LinkSinkError>
decide_multi_login(const SessionRegistry& sessions, const NetworkUserDirectory& directory,
                   const StoredAccountLevel& stored_level, const RemoteUserRecord& record,
                   std::optional<UserLevel> other_holder);

// The claim described above. `multi_login` is this server's switch; `local_server` the
// handle of this server, the server of the local terminals.
[[nodiscard]] std::expected<NickClaim, LinkSinkError>
settle_nick_claim(const SessionRegistry& sessions, const NetworkUserDirectory& directory,
                  const StoredAccountLevel& stored_level, const RemoteUserRecord& record,
                  std::optional<UserLevel> other_holder, bool multi_login,
                  std::int32_t local_server);

} // namespace kestrum
