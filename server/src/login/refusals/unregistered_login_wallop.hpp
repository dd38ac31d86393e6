#pragma once

// The operators' notice about a login refused because the server admits only registered
// users: who tried, from where, with which client.
//
// The notice is UNREGISTERED_LOGIN_WALLOP ("[{origin_server}] Unregistered login
// rejected: username={username} / IP={source_ip} / client={client_info} /
// reason={localized_reason}"), rendered once in the runtime's protocol language with the
// reason UNREGISTERED_AUTH_REJECTION in the same language, each value redacted as the
// operation log redacts a text (redact_text, observability/redaction.hpp: "token=abc"
// shows as "token=[REDACTED]"). It is sent only when it makes
// a message 404 within the maximum payload in both code pages; each operator who takes
// wallops (level Moderator or above, the WALLOP bit of its user mode clear) gets it in
// its own code page ('?' for characters CP932 cannot hold) through its budgeted outbox,
// without waiting.
//
// Thread-safe as far as the runtime's handles are.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// One refused login, as the notice shows it. Texts are UTF-8.
struct UnregisteredLoginAttempt {
  std::string username;
  std::string client;
  std::optional<std::string> client_version; // shown after the client text and a space
  std::string origin_server;
  IpAddress source_ip;
};

// How the notice's delivery went, recipient by recipient.
struct UnregisteredWallopCounts {
  std::uint64_t sent = 0;
  std::uint64_t full = 0;       // the outbox or its byte budget refused the frame
  std::uint64_t closed = 0;     // the session's outbox is gone

  friend bool operator==(const UnregisteredWallopCounts&, const UnregisteredWallopCounts&) = default;
};

// The notice's text; none when it does not make a message 404 within `max_payload` in
// CP932 and in UTF-8.
[[nodiscard]] std::optional<std::string>
build_unregistered_login_wallop(ProtocolLanguage language, std::size_t max_payload,
                                const UnregisteredLoginAttempt& attempt);

// How the operation log is seen by the notice: its readiness and the counters of the
// notice's deliveries. Thread-safe.
class OperationLogProbe {
public:
  enum class Health : std::uint8_t { Healthy, FileWriterUnhealthy, AuditWriterUnhealthy };
  // What one local delivery of the notice did.
  struct WallopDispatch {
    std::uint64_t attempted = 0;
    std::uint64_t enqueued = 0;
    std::uint64_t stale = 0;
    std::uint64_t full = 0;
    std::uint64_t closed = 0;
  };

  virtual ~OperationLogProbe() = default;
  [[nodiscard]] virtual bool inner_lock_broken() const = 0;
  [[nodiscard]] virtual Health health() const = 0;
  virtual void record_wallop_dispatch(const WallopDispatch& dispatch) const = 0;
};

// The probe over a running log: the counts go to its wallop counters.
[[nodiscard]] std::shared_ptr<const OperationLogProbe> operation_log_probe(OperationLog log);

// The first check that failed at start, by its error id.
enum class UnregisteredNoticeStage : std::uint8_t {
  Schema,          // "schema": the main schema probe failed
  UserState,       // "user_state": user_state lacks generic_wallop_preference
  ProtocolCatalog, // "protocol_catalog": text 112 or 113 is empty, or no payload limit
  Replay,          // "replay": the log's lock is broken
  LogRoot,         // "log_root": there is no operation log
  AuditWorker,     // "audit_worker": the log is unhealthy
  FileWorker,      // "file_worker": the log's file writer is unhealthy
  SessionRegistry, // "session_registry": no registry to find the recipients in
};
[[nodiscard]] std::string_view unregistered_notice_stage_id(UnregisteredNoticeStage stage) noexcept;

// What the readiness check looks at; the service start builds it once.
struct UnregisteredNoticeInputs {
  Database database;
  std::shared_ptr<const OperationLogProbe> operation_log; // null: no operation log
  std::shared_ptr<SessionRegistry> session_registry;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::uint64_t max_payload = 0;
};

// The ready feature: the log the rejections are recorded in and the probe that counts
// the notices. Relaying to linked servers goes through the runtime's forwarder slot,
// filled by the link side when a link runtime exists.
struct UnregisteredNoticeHandle {
  OperationLog operation_log;
  std::shared_ptr<const OperationLogProbe> probe;
};

// Decides once, at start, whether refused unregistered logins are recorded and noticed:
// the stages run in enum order and the first failure is the answer. Blocks (database).
[[nodiscard]] std::expected<void, UnregisteredNoticeStage>
check_unregistered_notice_readiness(const UnregisteredNoticeInputs& inputs);

// Builds the notice with the runtime's language and payload limit and delivers it to the
// operators; none when the notice could not be built (nothing is sent then), else the
// delivery counts. With a ready handle in the runtime the delivery is counted there.
[[nodiscard]] boost::asio::awaitable<std::optional<UnregisteredWallopCounts>>
unregistered_login_wallop(const SessionRuntime& runtime, UnregisteredLoginAttempt attempt);

} // namespace kestrum
