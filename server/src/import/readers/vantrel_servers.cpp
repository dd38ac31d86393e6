#include "import/readers/vantrel_servers.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "import/readers/legacy_text.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using ServersErrorKind = VantrelServersError::Kind;
using ServersField = VantrelServersError::Field;

constexpr std::size_t kServerFields = 9;
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kPasswordLimit = 1024;
constexpr std::uint64_t kMaxRelinkMinutesAsMs = 2147483647;

struct ServersKindEntry {
  std::string_view code;
  std::string_view debug;
  std::string_view text;
};

constexpr ServersKindEntry kServersKinds[] = {
    {"missing-version-2-header", "MissingVersion2Header", "does not start with '# Version 2'"},
    {"bare-lf", "BareLf", "ends with LF without CR"},
    {"stray-cr", "StrayCr", "has CR that is not followed by LF"},
    {"nul", "Nul", "contains NUL"},
    {"not-cp932", "NotCp932", "is not valid CP932"},
    {"field-count", "FieldCount", "has {} fields instead of 9"},
    {"empty", "Empty", "is empty"},
    {"not-graphic-ascii", "NotGraphicAscii", "is not graphic ASCII (0x21-0x7E)"},
    {"double-quote", "DoubleQuote", "contains a double quote"},
    {"too-long", "TooLong", "is too long"},
    {"not-decimal", "NotDecimal", "is not a decimal number"},
    {"out-of-range", "OutOfRange", "is out of range"},
    {"not-0-or-1", "Not0Or1", "is neither 0 nor 1"},
    {"fastest-compression-undecided", "FastestCompressionUndecided",
     "is 1 (fastest), which has no decided Kestrum mode"},
    {"unknown-compression", "UnknownCompression", "is not 0, 2 or 3"},
    {"control-character", "ControlCharacter", "contains a control character"},
    {"not-ipv4-address", "NotIpv4Address", "is not an IPv4 address"},
    {"duplicate-host", "DuplicateHost", "repeats the host of line {}"},
    {"same-as-server-name", "SameAsServerName", "names this server ([Server] ReportHost)"},
};

const ServersKindEntry& servers_entry_of(ServersErrorKind kind) noexcept { return kServersKinds[static_cast<std::size_t>(kind)]; }

VantrelServersError servers_fault(std::uint64_t line, ServersErrorKind kind) {
  VantrelServersError error;
  error.line = line;
  error.kind = kind;
  return error;
}

VantrelServersError servers_fault(std::uint64_t line, ServersField field, ServersErrorKind kind) {
  auto error = servers_fault(line, kind);
  error.field = field;
  return error;
}

std::optional<ServersErrorKind> text_fault(std::string_view value, std::size_t limit) noexcept {
  if (value.empty()) {
    return ServersErrorKind::Empty;
  }
  if (value.find('"') != std::string_view::npos) {
    return ServersErrorKind::DoubleQuote;
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) {
      return ServersErrorKind::NotGraphicAscii;
    }
  }
  if (value.size() > limit) {
    return ServersErrorKind::TooLong;
  }
  return std::nullopt;
}

std::expected<std::uint64_t, ServersErrorKind> server_decimal(std::string_view value) noexcept {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(ServersErrorKind::NotDecimal);
  }
  const auto parsed = parse_plain_digits(value, UINT64_MAX);
  if (!parsed) {
    return std::unexpected(ServersErrorKind::OutOfRange);
  }
  return *parsed;
}

std::expected<VantrelLinkedServer, VantrelServersError> read_server(std::string_view line,
                                                                    const protocol::TokenList& tokens,
                                                                    std::uint64_t number) {
  const auto field = [&](ServersField which) { return tokens[static_cast<std::size_t>(which)].in(line); };
  VantrelLinkedServer server;
  server.line = number;
  if (const auto fault = text_fault(field(ServersField::Host), kHostLimit)) {
    return std::unexpected(servers_fault(number, ServersField::Host, *fault));
  }
  server.host = encoding::ascii_lowercase(field(ServersField::Host));
  const auto port = server_decimal(field(ServersField::Port));
  if (!port) {
    return std::unexpected(servers_fault(number, ServersField::Port, port.error()));
  }
  if (*port < 1 || *port > 65535) {
    return std::unexpected(servers_fault(number, ServersField::Port, ServersErrorKind::OutOfRange));
  }
  server.port = static_cast<std::uint16_t>(*port);
  for (const auto which : {ServersField::MyPassword, ServersField::RemotePassword}) {
    if (const auto fault = text_fault(field(which), kPasswordLimit)) {
      return std::unexpected(servers_fault(number, which, *fault));
    }
  }
  server.my_password = std::string(field(ServersField::MyPassword));
  server.remote_password = std::string(field(ServersField::RemotePassword));
  const auto authentication = field(ServersField::Authentication);
  if (authentication != "0" && authentication != "1") {
    return std::unexpected(servers_fault(number, ServersField::Authentication, ServersErrorKind::Not0Or1));
  }
  server.authentication = authentication == "1";
  const auto compression = field(ServersField::Compression);
  using Mode = LinkCompressionMode;
  if (compression == "0") {
    server.compression = Mode::None;
  } else if (compression == "2") {
    server.compression = Mode::Auto;
  } else if (compression == "3") {
    server.compression = Mode::Max;
  } else if (compression == "1") {
    return std::unexpected(servers_fault(number, ServersField::Compression, ServersErrorKind::FastestCompressionUndecided));
  } else {
    return std::unexpected(servers_fault(number, ServersField::Compression, ServersErrorKind::UnknownCompression));
  }
  const auto relink = server_decimal(field(ServersField::Relink));
  if (!relink) {
    return std::unexpected(servers_fault(number, ServersField::Relink, relink.error()));
  }
  // The earlier server counted small values as minutes and the rest as seconds, through
  // a 32-bit millisecond interval.
  if (*relink > kMaxRelinkMinutesAsMs / 60000) {
    return std::unexpected(servers_fault(number, ServersField::Relink, ServersErrorKind::OutOfRange));
  }
  if (*relink != 0) {
    auto ms = *relink * 60000;
    if (ms > 3600000) {
      ms /= 60;
    }
    server.relink_secs = static_cast<std::uint32_t>(ms / 1000);
  }
  auto comment = encoding::decode_cp932(field(ServersField::Comment));
  if (!comment) {
    return std::unexpected(servers_fault(number, ServersField::Comment, ServersErrorKind::NotCp932));
  }
  if (encoding::has_control_character(*comment)) {
    return std::unexpected(servers_fault(number, ServersField::Comment, ServersErrorKind::ControlCharacter));
  }
  server.comment = std::move(*comment);
  const auto forced_ip = field(ServersField::ForcedIp);
  if (!forced_ip.empty()) {
    server.forced_ip = parse_dotted_quad(forced_ip);
    if (!server.forced_ip) {
      return std::unexpected(servers_fault(number, ServersField::ForcedIp, ServersErrorKind::NotIpv4Address));
    }
  }
  return server;
}

} // namespace

std::string_view field_name(VantrelServersError::Field field) noexcept {
  constexpr std::string_view names[] = {"host",           "port",        "my-password",
                                        "remote-password", "authentication", "compression",
                                        "relink",         "comment",     "forced-ip"};
  return names[static_cast<std::size_t>(field)];
}

std::string_view error_code(const VantrelServersError& error) noexcept {
  return servers_entry_of(error.kind).code;
}

std::string error_text(const VantrelServersError& error) {
  std::string text = "Vantrel servers";
  if (error.line) {
    text += fmt::format(" line {}", *error.line);
  }
  if (error.field) {
    text += fmt::format(" ({})", field_name(*error.field));
  }
  text += ' ';
  const auto kind_text = servers_entry_of(error.kind).text;
  if (error.kind == ServersErrorKind::FieldCount) {
    text += fmt::format(fmt::runtime(kind_text), error.count);
  } else if (error.kind == ServersErrorKind::DuplicateHost) {
    text += fmt::format(fmt::runtime(kind_text), error.earlier_line);
  } else {
    text += kind_text;
  }
  return text;
}

std::string error_debug(const VantrelServersError& error) {
  const auto line = error.line ? fmt::format("Some({})", *error.line) : std::string("None");
  const auto field =
      error.field ? fmt::format("Some({:?})", field_name(*error.field)) : std::string("None");
  std::string kind(servers_entry_of(error.kind).debug);
  if (error.kind == ServersErrorKind::FieldCount) {
    kind += fmt::format("({})", error.count);
  } else if (error.kind == ServersErrorKind::DuplicateHost) {
    kind += fmt::format("({})", error.earlier_line);
  }
  return fmt::format("VantrelServersError {{ line: {}, field: {}, kind: {} }}", line, field, kind);
}

std::expected<std::vector<VantrelLinkedServer>, VantrelServersError> import_vantrel_servers(
    std::string_view bytes) {
  if (bytes.empty()) {
    return std::unexpected(VantrelServersError{});
  }
  std::vector<VantrelLinkedServer> servers;
  std::unordered_map<std::string, std::uint64_t> hosts;
  CrlfLineReader lines(bytes);
  while (const auto line = lines.next()) {
    if (const auto fault = line_fault_kind(line->fault, ServersErrorKind::BareLf,
                                           ServersErrorKind::StrayCr, ServersErrorKind::Nul)) {
      return std::unexpected(servers_fault(line->number, *fault));
    }
    const auto text = line->content;
    if (line->number == 1) {
      if (text != "# Version 2") {
        return std::unexpected(servers_fault(1, ServersErrorKind::MissingVersion2Header));
      }
      continue;
    }
    if (text.empty() || text.front() == '#') {
      continue;
    }
    const auto tokens = protocol::tokenize_payload(text);
    if (tokens.size() != kServerFields) {
      auto error = servers_fault(line->number, ServersErrorKind::FieldCount);
      error.count = tokens.size();
      return std::unexpected(error);
    }
    auto server = read_server(text, tokens, line->number);
    if (!server) {
      return std::unexpected(server.error());
    }
    const auto [known, inserted] = hosts.try_emplace(server->host, line->number);
    if (!inserted) {
      auto error = servers_fault(line->number, ServersField::Host, ServersErrorKind::DuplicateHost);
      error.earlier_line = known->second;
      return std::unexpected(error);
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

} // namespace kestrum
