#pragma once

// The earlier server's server list ("servers"): the peers it links to, CR LF text.
//
// Grammar (lines as in legacy_text.hpp; not trimmed):
//   line 1  = "# Version 2"
//   later   = empty | "#" *any | record
//   record  = host port my-password remote-password authentication compression relink
//             comment forced-ip                     ; nine fields by tokenize_payload
// Every value is checked; the first fault refuses the file with its line, field and
// kind. The two password fields are link secrets: no error or debug form shows them.
// Pure.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"

namespace kestrum {

struct VantrelLinkedServer {
  std::string host; // ASCII lower case
  std::uint16_t port = 0;
  std::string my_password;
  std::string remote_password;
  bool authentication = false;
  LinkCompressionMode compression = LinkCompressionMode::None;
  std::optional<std::uint32_t> relink_secs; // absent: no automatic reconnect
  std::string comment;
  std::optional<std::array<std::uint8_t, 4>> forced_ip;
  std::uint64_t line = 0;
  friend bool operator==(const VantrelLinkedServer&, const VantrelLinkedServer&) = default;
};

struct VantrelServersError {
  enum class Field : std::uint8_t {
    Host,
    Port,
    MyPassword,
    RemotePassword,
    Authentication,
    Compression,
    Relink,
    Comment,
    ForcedIp,
  };
  enum class Kind : std::uint8_t {
    MissingVersion2Header,
    BareLf,
    StrayCr,
    Nul,
    NotCp932,
    FieldCount,
    Empty,
    NotGraphicAscii,
    DoubleQuote,
    TooLong,
    NotDecimal,
    OutOfRange,
    Not0Or1,
    FastestCompressionUndecided,
    UnknownCompression,
    ControlCharacter,
    NotIpv4Address,
    DuplicateHost,
    SameAsServerName,
  };
  std::optional<std::uint64_t> line;
  std::optional<Field> field;
  Kind kind = Kind::MissingVersion2Header;
  std::size_t count = 0;         // FieldCount
  std::uint64_t earlier_line = 0; // DuplicateHost
  friend bool operator==(const VantrelServersError&, const VantrelServersError&) = default;
};

// "host", "port", "my-password", ...
[[nodiscard]] std::string_view field_name(VantrelServersError::Field field) noexcept;
// "missing-version-2-header", "bare-lf", ...
[[nodiscard]] std::string_view error_code(const VantrelServersError& error) noexcept;
// "Vantrel servers line 3 (port) is out of range".
[[nodiscard]] std::string error_text(const VantrelServersError& error);
[[nodiscard]] std::string error_debug(const VantrelServersError& error);

[[nodiscard]] std::expected<std::vector<VantrelLinkedServer>, VantrelServersError>
import_vantrel_servers(std::string_view bytes);

} // namespace kestrum
