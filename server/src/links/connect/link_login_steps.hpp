#pragma once

// The decisions of the link login exchange that need no connection: what the dialling
// side does with one reply of its peer (read_link_reply), and which of the accepting
// side's first checks a link login passes (screen_link_login). The driver and the
// acceptance do the reading, writing, logging and publishing around them. Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/connect/link_rejection_code.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_login.hpp"

namespace kestrum {

// Where the dialling side stands when a reply arrives.
struct LinkReplyContext {
  bool tls_enabled = false;             // this side's link TLS is on
  bool pinned = false;                  // the peer's certificate is pinned
  bool backup_exchange_enabled = false; // plain links are refused
  bool challenged = false;              // a challenge was answered
  bool on_tls = false;                  // the stream is TLS already
  std::size_t max_payload = 0;          // of a bundle's inner frame
  std::string_view local_console;       // this server's console user name
};

enum class LinkReplyKind : std::uint8_t {
  MoveToTls,        // the TLS signal "5": answer it, then the handshake
  AnswerChallenge,  // a challenge to answer (`challenge`)
  Refused,          // the peer's refusal (`reason`, CP932 decoded, not yet cleaned)
  Accepted,         // the login reply (`reply`)
  DuplicateConsole, // a login reply naming this server's console user (`reply`)
  Rejected,         // refused by a TLS or legacy check (`rejection`)
  Failed,           // anything else ends the attempt without a line
};

struct LinkReplyStep {
  LinkReplyKind kind = LinkReplyKind::Failed;
  std::optional<LinkRejectionCode> rejection;
  std::string challenge;
  std::string reason;
  std::optional<LinkIdentity> reply;
};

// One reply read by the dialling side: a bundle (8016) is opened first and must hold
// exactly one frame, which is not a bundle. A TLS signal while TLS is off, a second
// challenge and any other type fail; a challenge or a login reply on plain TCP is
// rejected while the peer is pinned (TLS on) or while backups are exchanged.
[[nodiscard]] LinkReplyStep read_link_reply(const LinkReplyContext& context, const LinkFrame& frame);

// "18" and "19" exactly; none for any other word.
[[nodiscard]] std::optional<std::uint8_t> parse_network_build(std::string_view word) noexcept;

enum class LinkLoginVerdict : std::uint8_t {
  Unreadable,       // not a link login: closed without a word
  UnsupportedBuild, // refused with its text whatever the TLS signal
  OwnServerId,      // the peer claims this server's id
  DuplicateConsole, // the peer's console name, or one of its network's, is this server's
  Passed,           // on to the checks that need the registry and the stored peers
};

struct LinkLoginScreen {
  LinkLoginVerdict verdict = LinkLoginVerdict::Unreadable;
  std::optional<LinkLogin> login;
  std::optional<std::uint8_t> build; // 18 or 19, once the build word was read
  bool send_text = false;            // a refusal may be told to the peer
};

// The accepting side's first checks of a link login, in their order: it parses, its
// build is 18 or 19, it does not claim `own_server_id`, and neither its console user nor
// a console name of its network equals `own_console` (Unicode case ignored).
[[nodiscard]] LinkLoginScreen screen_link_login(const LinkFrame& first, std::int32_t own_server_id,
                                                std::string_view own_console);

} // namespace kestrum
