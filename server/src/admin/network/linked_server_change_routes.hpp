#pragma once

// The administration's changes of the stored linked servers, behind the administration
// authentication (the listing and the disconnect are the management routes'):
//
//   POST   /api/v1/admin/linked-servers          create   201 LinkedServerChangeResponse
//   PUT    /api/v1/admin/linked-servers          update   200 LinkedServerChangeResponse
//   DELETE /api/v1/admin/linked-servers          delete   200 (enabled null, hasPassword false)
//   POST   /api/v1/admin/linked-servers/connect  dial now 204
//
// The answer echoes the host name as sent; the store keeps it trimmed and lower-cased.
// The host name and the port are the entry's key: an update selects its row by them and
// never changes them, so an update naming another port finds no row (404); moving an
// entry to another port is a delete and a create.
// Passwords are sealed by the store and never answered, logged or audited. After a
// successful write the link layer is asked to take the list up (the applier);
// `restartRequired` is true when there is none. A failed write leaves the row as it was
// and the applier is not called.
//
// Errors, {"error":code}: any refusal of the body (content type, JSON, a key unknown,
// missing, repeated or of the wrong type or range) 400 invalid_request; InvalidInput
// of the store, and a reconnectSeconds beyond the stored signed 64-bit range, 400
// invalid_linked_server; NotFound or an unknown connect target 404
// linked_server_not_found (an update's also with "hostname" and "port" as sent and a
// "detail": they select the entry and are never changed, a port change is a delete and
// a new entry); AlreadyExists 409 linked_server_exists; a host that is a
// guild peer (create) 409 registered_as_guild; already linked 409
// linked_server_already_linked; the store failing, no link layer to connect with 503
// linked_servers_unavailable. The body is read before anything else is looked at.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "links/store/linked_server_store_error.hpp"

namespace kestrum {

class LinkedServerRepository;

enum class ConnectOutcome : std::uint8_t { Started = 0, AlreadyLinked = 1, NotConfigured = 2, Unavailable = 3 };

// Dials the stored server `host` (as the request gave it) and `port` now.
using LinkConnector = std::function<boost::asio::awaitable<ConnectOutcome>(std::string, std::uint16_t)>;
// Makes the running link layer take up the stored list; false: only after a restart.
using LinkListApplier = std::function<boost::asio::awaitable<bool>()>;

struct LinkedServerRouteState {
  std::shared_ptr<const LinkedServerRepository> repository; // null: every write is 503
  BlockingPool* pool = nullptr;
  LinkListApplier applier;   // empty: restartRequired
  LinkConnector connector;   // empty: connect answers 503
};

[[nodiscard]] AdminResponse linked_server_error_response(const LinkedServerStoreError& error);

[[nodiscard]] AdminRouter linked_server_change_router(LinkedServerRouteState state);

} // namespace kestrum
