#pragma once

// Login admission: the first half of a login event, from the login request to the
// request the login authority decides. In a fixed order it checks everything that does
// not need the account's credentials, reserves the nickname in the session registry,
// looks the account up and collects the facts the authority weighs:
//
//   1. the service's refusal switch          Finished(5), nothing else runs
//   2. ban expiry (the authority's step; its failures are its own)
//   3. names (validate_login_names)          a failure is a decision
//   4. refused data port                     port, text 15 (0)
//   5. refused connecting port               port, text 63 (0)
//   6. the console user's name               duplicate, text 75 (4)
//   7. capacity                              server_full, text 52 (5), unless the nick
//                                            has a terminal from the same address
//   8. duplicate check and reservation       (under the registry's lifecycle lock)
//   9. a linked holder's account             a further terminal of that account
//  10. an existing session                   duplicate, multi-login check, ghost reclaim, or
//                                            the wait for a holder whose client has gone
//                                            (login/holders/departing_holder.hpp)
//  11. verdicts                              server_full, duplicate, reservation errors
//  12. the account and the friend mark (for a nick without an account, in the same
//      pool job, the stored ban its credential check looks at; the logins a loop
//      brings here in one turn share that job, login/flow/login_account_reads.hpp)
//  13. the per-address limit; 14. the new-login rate; 15. access rules; 16. the
//      address mapping; 17. the authority's decision (login_decision.hpp).
//
// Every refusal stores its reason in the trace and answers through the login's outcome
// queue (login_trace.hpp); every internal failure writes the trace's abort line. A
// failed step never leaves the nickname reserved: the flow's reservation guard ends it
// unless activation commits it.
//
// Runs outside the handler slot; registry calls take the registry's lock for one call
// each, so the reservation and the commit's own re-check decide, not the earlier counts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "documents/client_block_rules.hpp"
#include "login/refusals/access_rules.hpp"
#include "login/flow/login_access_rules.hpp"
#include "login/flow/login_decision.hpp"
#include "login/flow/login_flow.hpp"
#include "persistence/database/database.hpp"
#include "registry/session_record.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class LoginAuthority;
struct SessionRuntime;

// The stored access rules of `database`, evaluated as a plain job of `authority` (which
// must outlive the rules); a job that cannot run denies, like unreadable rules.
// `database` is the authority's own: a login reads the rules in its account job, on
// that job's connection.
[[nodiscard]] std::shared_ptr<const LoginAccessRules>
stored_login_access_rules(std::shared_ptr<const LoginAuthority> authority, Database database,
                          ResolvedAddressLookup resolved);

// ---- Name validation -----------------------------------------------------------------

// The names of a login that passed validation: UTF-8 texts, and a block rule that matched
// the client string (carried into the decision).
struct ValidatedLoginNames {
  std::string nick;
  std::string client;
  std::optional<ClientBlockMatch> block_match;

  friend bool operator==(const ValidatedLoginNames&, const ValidatedLoginNames&) = default;
};

// Whether a client string is acceptable: without its leading and trailing bytes below
// 33 it keeps at least three bytes, holds no control character (below U+0020, U+007F to
// U+009F) and is not "console" in any letter case.
[[nodiscard]] bool is_acceptable_client_string(std::string_view client);

// The nickname as text: decoded strictly in the session's code page, or else as CP932;
// when neither decodes, its lossy decoding in the session's code page with "?" for each
// undecodable run, so that the name can be written back in any code page.
[[nodiscard]] std::string readable_login_name(std::string_view bytes, bool utf8);

// The login-error frame (type 0) that tells a client its nickname cannot be used:
// "Invalid user name: <nick>" in `language` with the readable_login_name of
// `nick_bytes`, strictly in the session's code page, within `max_payload`; none when it
// cannot be built. For a login the admission never sees (one whose nickname the login
// decoder refuses).
[[nodiscard]] std::optional<std::string> unusable_login_name_frame(std::string_view nick_bytes,
                                                                   bool utf8,
                                                                   ProtocolLanguage language,
                                                                   std::size_t max_payload);

// The login-error frame (type 0) that tells a client its software text cannot be used:
// "Invalid client software." in `language`, strictly in the session's code page, within
// `max_payload`; none when it cannot be built. For a login refused before the admission
// (a client text that decodes in neither code page, or holds a control character).
[[nodiscard]] std::optional<std::string> invalid_client_login_frame(bool utf8,
                                                                    ProtocolLanguage language,
                                                                    std::size_t max_payload);

// Validates the names in order; the first failure decides:
//   1. the nickname decodes strictly in the session's code page, or else as CP932;
//      neither: UnusableName with its readable_login_name;
//   2. the client string the same way; neither: InvalidClient, unreadable;
//   3. a matching block rule is remembered with its message (or text 191 with the
//      client string) and text 183 beside it;
//   4. the nickname passes the user-name rule (`two_byte_names`: its two-byte mode);
//      otherwise ClientBlocked with the remembered match, or UnusableName with the
//      decoded nickname, which the client is then told ("Invalid user name: <nick>");
//   5. the client string is acceptable (above); otherwise InvalidClient.
[[nodiscard]] std::expected<ValidatedLoginNames, LoginDecision>
validate_login_names(std::string_view nick_bytes, std::string_view client_bytes, bool utf8,
                     std::span<const ClientBlockRule> rules, bool two_byte_names,
                     ProtocolLanguage language);

// ---- Registry facts --------------------------------------------------------------------

// Whether a new login from `address` takes the place of a committed terminal of the same
// user: a terminal not of level Console whose address equals `address` (same family,
// every byte). All terminals are looked at when `multi_login` is on or there is only one;
// otherwise only the first (the preferred) one.
[[nodiscard]] bool replaces_terminal(std::span<const SessionSnapshot> terminals,
                                     const IpAddress& address, bool multi_login);

// ---- Admission ---------------------------------------------------------------------------

// How admission ended.
struct AdmissionResult {
  enum class Kind : std::uint8_t {
    Ended,    // refused or failed: `flow.completion` is set
    Decided,  // name validation decided: act on `decision`
    Admitted, // everything collected: ask the authority
  };
  Kind kind = Kind::Ended;
  std::optional<LoginDecision> decision;
};

// Steps 1 to 16 on `flow` (see the file comment).
[[nodiscard]] boost::asio::awaitable<AdmissionResult> admit_login(const SessionRuntime& runtime,
                                                                  LoginFlow& flow);

} // namespace kestrum
