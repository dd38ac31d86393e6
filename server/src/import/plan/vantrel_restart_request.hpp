#pragma once

// The documents that carry a confirmed import across the restart of the service: the
// request file "vantrel-import-request.json" in the data root's "state" folder, with the
// fingerprint of the confirmed selection and the prepared passwords.
//
//   RestartRequest     {"version": u32 (written 3), "targets": set of ImportTarget words,
//                       "channels": null or set of names, "files": {name: [u8...]},
//                       "passwords": PreparedPasswords, "confirmed": Fingerprint,
//                       "actor": string}
//   Fingerprint        {"settings": [string], "users": [[name, level u8]],
//                       "notImportedUsers": [u64], "bans": [string], "channels": [string],
//                       "links": [string]}
//   PreparedPasswords  {"by_line": {"<line as decimal digits>": PreparedPassword}}
//   PreparedPassword   {"stored": hex of the sealed password, "hash": PHC text}
// Every key is required except "channels" (absent reads as null); unknown keys are
// refused; each document also reads in array form (its values in key order). Written
// compact in key order: sets in word or byte order, "by_line" and "files" in ascending
// key order, a repeated key of either keeping its last value. Reading text allows only
// JSON white space after the document. Pure.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "json/json_document.hpp"

namespace kestrum {

struct FingerprintUser {
  std::string name;
  std::uint8_t level = 0;
  friend bool operator==(const FingerprintUser&, const FingerprintUser&) = default;
};

struct Fingerprint {
  std::vector<std::string> settings;
  std::vector<FingerprintUser> users;
  std::vector<std::uint64_t> not_imported_users;
  std::vector<std::string> bans;
  std::vector<std::string> channels;
  std::vector<std::string> links;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  static const JsonDocumentType<Fingerprint>& json_type();
};

struct PreparedPassword {
  std::string stored; // hex of the sealed bytes
  std::string hash;   // PHC text
  friend bool operator==(const PreparedPassword&, const PreparedPassword&) = default;
  static const JsonDocumentType<PreparedPassword>& json_type();
};

struct PreparedPasswords {
  std::map<std::uint64_t, PreparedPassword> by_line;
  friend bool operator==(const PreparedPasswords&, const PreparedPasswords&) = default;
  static const JsonDocumentType<PreparedPasswords>& json_type();
};

struct RestartRequest {
  static constexpr std::uint32_t kVersion = 3;
  std::uint32_t version = kVersion;
  std::set<ImportTarget> targets;
  std::optional<std::set<std::string>> channels;
  std::map<std::string, std::vector<std::uint8_t>> files;
  PreparedPasswords passwords;
  Fingerprint confirmed;
  std::string actor;
  friend bool operator==(const RestartRequest&, const RestartRequest&) = default;
  static const JsonDocumentType<RestartRequest>& json_type();
};

[[nodiscard]] std::expected<RestartRequest, JsonReadError> restart_request_from_json_text(std::string_view text);
[[nodiscard]] std::string restart_request_to_json_text(const RestartRequest& request);

} // namespace kestrum

namespace kestrum {

// [name, level]: exactly two elements.
template <>
struct JsonCodec<FingerprintUser> {
  static JsonResult read(JsonTextReader& in, FingerprintUser& out);
  static JsonResult read(const JsonValue& in, FingerprintUser& out);
  static void write(std::string& out, const FingerprintUser& value);
  static JsonValue to_value(const FingerprintUser& value);
};

// The "by_line" object: keys are line numbers as decimal digits without leading zeros.
struct JsonLineKeyedPasswords {
  static JsonResult read(JsonTextReader& in, std::map<std::uint64_t, PreparedPassword>& out);
  static JsonResult read(const JsonValue& in, std::map<std::uint64_t, PreparedPassword>& out);
  static void write(std::string& out, const std::map<std::uint64_t, PreparedPassword>& value);
  static JsonValue to_value(const std::map<std::uint64_t, PreparedPassword>& value);
};

} // namespace kestrum
