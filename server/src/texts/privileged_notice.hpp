#pragma once

// Operator notices: the one routine that sends a notice to the operators (local users
// of level Moderator and above who have not switched the notice's category off),
// records it once in the operation log and reports delivery problems as diagnostic
// lines "<event label> wallop-recipients|wallop-encoding|wallop-frame|wallop-delivery".
//
// The notifier carries only what a notice needs and is built for one notice. The
// operation log, the console name and each recipient's delivery are reached through
// the callables it is given, so this file holds no lock and never waits: a recipient's
// delivery must hand the frame to the terminal's bounded queue without blocking.
//
// Thread-safe as far as the given callables are.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "protocol/users/user_mode.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// One operator terminal chosen to receive a notice.
struct PrivilegedNoticeRecipient {
  bool utf8 = false;
  // Hands one frame to the terminal without waiting; false when it was not delivered
  // (session closed, queue or byte budget full, terminal not accepting).
  std::function<bool(protocol::SharedBytes)> deliver;
};

// The recipients could not be looked up (the registry could not be read).
struct RecipientLookupFailed {
  friend bool operator==(RecipientLookupFailed, RecipientLookupFailed) = default;
};
using PrivilegedNoticeRecipients =
    std::expected<std::vector<PrivilegedNoticeRecipient>, RecipientLookupFailed>;

// Records one operator notice: (console user name, category bit, notice text, fields).
using AdminActionRecorder =
    std::function<void(std::string_view actor, std::optional<std::uint64_t> category,
                       std::string_view detail, const std::optional<NoticeFields>& fields)>;

struct PrivilegedNotifier {
  AdminActionRecorder operation_log;         // empty on runtimes without one
  std::string own_name;                      // actor when a user acts on themselves
  std::function<std::string()> console_name; // the console user name; empty when unset
  std::size_t max_payload = 0;               // below 65536
};

// Records the notice (before looking at the recipients, also when nobody gets it), then
// sends `text` to each recipient, in order, as one message 404 encoded strictly for
// its code page. True when every recipient was handed the notice; an empty list is
// true. A failed recipient lookup, a recipient whose code page cannot hold the text, a
// frame that is too long and a refused delivery each write their line and make the
// result false; the other recipients still get the notice.
bool send_privileged_notice(const PrivilegedNotifier& notifier,
                            std::optional<std::uint64_t> category,
                            PrivilegedNoticeRecipients recipients, std::string_view text,
                            std::string_view event_label, std::optional<NoticeFields> fields);

// The text and fields of the cloak notice for `target`, cloaked or uncloaked by `actor`:
// CLOAKED or UNCLOAKED with the target's name, and fields of NoticeKind::Cloak or
// CloakClear with the self-action flag set.
[[nodiscard]] std::pair<std::string, NoticeFields> render_cloak_notice(ProtocolLanguage language,
                                                                       std::string_view target,
                                                                       bool cloaked,
                                                                       std::string_view actor);

} // namespace kestrum
