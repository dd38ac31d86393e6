#pragma once

// Who may enter the server at all: the client block rules and the common entrance
// password, both nested in the runtime settings document ("clientBlockRules",
// "commonPassword").
//
// ClientBlockRule (json_document.hpp; unknown keys rejected, nothing defaulted, null
// accepted nowhere; sequence form of exactly 5 elements):
//   {"enabled": bool, "pattern": string, "matchMode": "exact" | "prefix" | "contains",
//    "rejectionMessage": string, "comment": string}
// written compact with all five keys in that order. A rule list is a JSON array of
// rules; its order decides which rule refuses a login.
//
// CommonEntrancePasswordDocument (its own codec, below): an enumeration with data,
// tagged inside the object by "mode":
//   {"mode":"disabled"}                          further keys read and dropped
//   {"mode":"required","password_hash":"<PHC>"}  no other key allowed
// "mode" may stand anywhere among the keys. The sequence form puts the tag first:
// ["disabled"] or ["required", "<PHC>"]. Written compact, "mode" first. The document
// holds only the one-way hash, never a password. Errors:
//   - "mode" absent (or []): missing field `mode`; given twice: duplicate field `mode`;
//     not a string: invalid type ..., expected variant identifier; another word:
//     unknown variant ..., expected `disabled` or `required`;
//   - Required: "password_hash" missing, repeated or not a string: the missing-field,
//     duplicate-field or type error; any other key: unknown field `k`, expected
//     `password_hash`;
//   - sequence form: ["required"] is invalid length 0, expected struct variant
//     CommonEntrancePasswordDocument::Required with 1 element; surplus elements are
//     invalid length n, expected 0 elements in sequence (Disabled) or 1 element in
//     sequence (Required);
//   - any other JSON value: invalid type ..., expected internally tagged enum
//     CommonEntrancePasswordDocument.
// In JSON text, errors about the tag carry the position where they are met; errors
// about the variant's fields are found once the whole value is read and stand after
// its closing bracket.
//
// Password hashing and verification live with the credential store; the functions
// here take them as parameters. All functions are pure and thread-safe (the callables
// passed in must be too, if the caller shares them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// --- Client block rules.

// How a rule's pattern is compared with a client text, on UTF-8 bytes (case counts):
// Exact equal bytes; Prefix the text begins with the pattern; Contains the pattern
// occurs in the text.
enum class ClientBlockMatchMode : std::uint8_t { Exact, Prefix, Contains };

template <>
struct JsonWords<ClientBlockMatchMode> {
  static constexpr std::array<std::string_view, 3> words{"exact", "prefix", "contains"};
};

struct ClientBlockRule {
  bool enabled = false;
  std::string pattern;
  ClientBlockMatchMode match_mode = ClientBlockMatchMode::Exact;
  // The reason given to a refused client; "" stands for the catalogue's text.
  std::string rejection_message;
  std::string comment; // the operator's note; plays no part in matching

  friend bool operator==(const ClientBlockRule&, const ClientBlockRule&) = default;
  static const JsonDocumentType<ClientBlockRule>& json_type();
};

// How many characters (Unicode scalar values) of the client information are compared.
inline constexpr std::size_t kClientTextMaxChars = 32;

// The client text the rules are compared with: decoded client information trimmed of
// white space (Unicode White_Space) at both ends and cut to its first 32 characters.
// A view into `client_info`, which must be valid UTF-8.
[[nodiscard]] std::string_view client_block_text(std::string_view client_info) noexcept;

// Whether one enabled or disabled rule's pattern matches (the switch is not looked at).
[[nodiscard]] bool client_block_pattern_matches(const ClientBlockRule& rule,
                                                std::string_view client_text) noexcept;

// The first rule, in list order, that is enabled and whose pattern matches; none when
// no rule does. A pointer into `rules`.
[[nodiscard]] const ClientBlockRule*
find_matching_client_block_rule(std::span<const ClientBlockRule> rules,
                                std::string_view client_text) noexcept;

// The client information of a login could not be decoded, neither in the session's
// encoding nor as CP932.
enum class ClientInfoDecodeError : std::uint8_t { Undecodable };
[[nodiscard]] std::string_view error_text(ClientInfoDecodeError error) noexcept;
[[nodiscard]] std::string_view error_debug(ClientInfoDecodeError error) noexcept;

struct ClientBlockRefusal {
  std::size_t rule_index = 0; // the refusing rule's place in the list
  std::string reason;         // what the client is told

  friend bool operator==(const ClientBlockRefusal&, const ClientBlockRefusal&) = default;
};

// The login step over the client information bytes of a login: decodes them in the
// session's encoding (utf8 flag) or, failing that, as CP932, and compares the client
// text with the rules. A match refuses the login with the rule's rejection message,
// or, when that is empty, the catalogue's client-block text in `language` with the
// decoded client information for {client_info}. Answers none when no rule matches.
[[nodiscard]] std::expected<std::optional<ClientBlockRefusal>, ClientInfoDecodeError>
check_client_block_rules(std::span<const ClientBlockRule> rules, std::string_view client_info,
                         bool utf8, ProtocolLanguage language);

// Why a new rule list is refused: a rule (enabled or not) has an empty pattern. The
// index is the first such rule's place in the list.
struct ClientBlockRulesError {
  enum class Kind : std::uint8_t { EmptyPattern };
  Kind kind = Kind::EmptyPattern;
  std::size_t rule_index = 0;

  friend bool operator==(const ClientBlockRulesError&, const ClientBlockRulesError&) = default;
};
[[nodiscard]] std::string_view error_text(const ClientBlockRulesError& error) noexcept;
// Debug form: `EmptyPattern { rule: 1 }`.
[[nodiscard]] std::string error_debug(const ClientBlockRulesError& error);

// The one check made before a new rule list replaces the old one; the empty list
// passes.
[[nodiscard]] std::expected<void, ClientBlockRulesError>
validate_client_block_rules(std::span<const ClientBlockRule> rules);

// --- Common entrance password.

struct CommonEntrancePasswordDocument {
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct Required {
    std::string password_hash; // PHC text, as stored
    friend bool operator==(const Required&, const Required&) = default;
  };

  std::variant<Disabled, Required> mode;

  [[nodiscard]] static CommonEntrancePasswordDocument disabled() { return {}; }
  [[nodiscard]] static CommonEntrancePasswordDocument required(std::string password_hash) {
    return {Required{std::move(password_hash)}};
  }
  // The hash in force, or null while Disabled. Valid as long as the document is.
  [[nodiscard]] const std::string* password_hash() const noexcept {
    const Required* required = std::get_if<Required>(&mode);
    return required != nullptr ? &required->password_hash : nullptr;
  }

  friend bool operator==(const CommonEntrancePasswordDocument&,
                         const CommonEntrancePasswordDocument&) = default;
};

template <>
struct JsonCodec<CommonEntrancePasswordDocument> {
  static JsonResult read(JsonTextReader& in, CommonEntrancePasswordDocument& out);
  static JsonResult read(const JsonValue& in, CommonEntrancePasswordDocument& out);
  static void write(std::string& out, const CommonEntrancePasswordDocument& value);
  static JsonValue to_value(const CommonEntrancePasswordDocument& value);
};

// Turns a new password into its PHC text; none when hashing fails.
using PasswordHasher = std::function<std::optional<std::string>(std::string_view password)>;

// The entrance password as the login settings change it: the document in force and
// the last hash set, kept so that the password can be switched off and on again
// without being typed anew.
struct CommonPasswordSettings {
  CommonEntrancePasswordDocument document;
  std::optional<std::string> retained_hash;

  friend bool operator==(const CommonPasswordSettings&, const CommonPasswordSettings&) = default;
};

enum class CommonPasswordError : std::uint8_t {
  TooLong,        // the new password has more than 1024 bytes
  ControlByte,    // the new password holds a byte below 0x20 or 0x7F
  HashingFailed,  // the hasher gave nothing
  NoRetainedHash, // the password is to be on, but no hash was ever set
};
[[nodiscard]] std::string_view error_text(CommonPasswordError error) noexcept;
[[nodiscard]] std::string_view error_debug(CommonPasswordError error) noexcept;

inline constexpr std::size_t kCommonPasswordMaxBytes = 1024;

// Checks a new common password and hashes it: at most 1024 bytes, no byte below 0x20
// and no 0x7F.
[[nodiscard]] std::expected<std::string, CommonPasswordError>
validate_common_password(std::string_view password, const PasswordHasher& hash);

// The login settings' change of the entrance password. A non-empty `new_password` is
// validated, hashed and retained; without one, a Required document's hash is retained.
// Then the document becomes Required with the retained hash when `on` (there must be
// one), else Disabled. `current` is not changed; on failure nothing is answered.
[[nodiscard]] std::expected<CommonPasswordSettings, CommonPasswordError>
set_common_entrance_password(const CommonPasswordSettings& current, bool on,
                             std::optional<std::string_view> new_password,
                             const PasswordHasher& hash);

} // namespace kestrum
