#pragma once

// What a settings family's text takes when sent to users, and the refusal of a family
// write whose text would not fit; also the body a family answers when its settings
// cannot be loaded.
//
// measure_notice_payload: the payload of the private message that carries a notice,
// "<sender> <text>" with every line end of the text (CR LF, lone CR, lone LF) made CR
// LF, encoded strictly in CP932 and in UTF-8; the larger length, the UTF-8 one alone
// when CP932 cannot hold the text, none when neither can.
// measure_consent_notice: the consent body with every "{phrase}" replaced by the accept
// phrase, measured as a notice from `sender`; none while consent is off or the body is
// blank after the replacement (no notice is sent then).
// The message of the day is measured line by line (texts/line_wire_length.hpp).
// check_notice_payload_size: a size above the limit is refused with 400 and
// {"error":"payload_too_large","limit":L,"size":S}; a size equal to the limit and no
// size pass. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "documents/admin_api/family_documents.hpp"

namespace kestrum::admin_api {

// An answer of the administration API with a JSON body.
struct JsonAnswer {
  std::uint16_t status = 200;
  std::string body;

  friend bool operator==(const JsonAnswer&, const JsonAnswer&) = default;
};

[[nodiscard]] std::optional<std::uint64_t> measure_notice_payload(std::string_view sender,
                                                                  std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> measure_consent_notice(bool enabled,
                                                                  std::string_view body,
                                                                  std::string_view accept_phrase,
                                                                  std::string_view sender);

[[nodiscard]] std::optional<JsonAnswer> check_notice_payload_size(std::optional<std::uint64_t> size,
                                                                  std::uint16_t limit);

// The sentPayload of a family answer: none without a size.
[[nodiscard]] std::optional<SentPayload> sent_payload(std::optional<std::uint64_t> size,
                                                      std::uint64_t limit);

// The settings families served by one read and one write route each.
enum class SettingsFamily : std::uint8_t {
  LevelNames,
  OpenNapTls,
  ServerName,
  LoginNotice,
  Announcement,
  Local2Global,
  Motd,
  Consent,
  VwbBackup,
};

// "level_names", "open_nap_tls_settings", "server_name_settings",
// "login_notice_settings", "announcement_settings",
// "local2global_settings", "motd_settings", "consent_settings", "vwb_backup_settings".
[[nodiscard]] std::string_view settings_family_key(SettingsFamily family) noexcept;

// "<family key>_unavailable" and "invalid_<family key>": the codes of a family whose
// settings cannot be loaded or stored, and of a refused family document.
[[nodiscard]] std::string family_unavailable_code(SettingsFamily family);
[[nodiscard]] std::string family_invalid_code(SettingsFamily family);

} // namespace kestrum::admin_api
