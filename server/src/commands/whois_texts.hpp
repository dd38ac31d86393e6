#pragma once

// The status text of a whois reply and the point suffix of the session runtime.
//
// Whois status, built of pieces in this order:
//   "Active"                                           always
//   " " WHOIS_STATE ("(cloaked)")                      the looked-up user is cloaked
//   " Friend"                                          a live terminal of the looked-up
//                                                      user has the asker on its hotlist
//   the share-size line (render_whois_shared_size)     a share catalogue runs and the
//                                                      user's share totals can be read
//   the login-count line (render_whois_login_count)    more than one login
// The share-size line's layout is the asker's: its client software class (0 napchan, 1
// the tessilo family, 2 any other) and whether it is the console, which shows the
// catalogue's label.
//
// Texts are in the runtime's protocol language. Failures shorten the text, with a
// diagnostic line; none ends the session. Thread-safe; the point functions block on the
// point store (SQLite).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/user_level.hpp"
#include "documents/point_settings.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;
struct SessionRuntime;

// The user a whois asks about.
struct WhoisSubject {
  std::string name;
  bool cloaked = false;
};

// The user who asks.
struct WhoisAsker {
  std::string name;
  std::uint8_t client_class = 2; // the class of its client software text
  UserLevel level = UserLevel::User;
};

// The looked-up user's total shared bytes, or none when the totals cannot be read. An
// empty function: no share catalogue runs.
using ShareTotalsLookup = std::function<std::optional<std::uint64_t>(std::string_view user)>;

// The status text above. A share lookup that answers none writes
// "KESTRUM_WHOIS_DEGRADED shared-size-totals" and adds no share-size line.
[[nodiscard]] std::string whois_status_text(ProtocolLanguage language,
                                            const SessionRegistry& registry,
                                            const ShareTotalsLookup& share_totals,
                                            const WhoisSubject& subject, const WhoisAsker& asker,
                                            std::uint64_t login_count);

// The status text of a user behind a server link: "Remote", " (cloaked)" (WHOIS_STATE)
// when cloaked, the share-size line of `shared_bytes` (none: no line) in the asker's
// layout, and the login-count line for more than one login.
[[nodiscard]] std::string format_remote_whois_status(ProtocolLanguage language, bool cloaked,
                                                     std::optional<std::uint64_t> shared_bytes,
                                                     const WhoisAsker& asker,
                                                     std::uint64_t login_count);

// The status text of a user a guild peer relays: "Remote", a space and "(Guild <server>)"
// (GUILD_WHOIS_ORIGIN) naming the peer server.
[[nodiscard]] std::string format_guild_whois_status(ProtocolLanguage language,
                                                    std::string_view server);

// WHOIS_POINT_SUFFIX with `balance` when points are enabled; else the empty text.
[[nodiscard]] std::string whois_point_suffix(const SessionRuntime& runtime, std::int64_t balance);

} // namespace kestrum
