#include "documents/admin_api/notice_measures.hpp"

#include <algorithm>

#include "core/text_trim.hpp"
#include "texts/message_builders.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum::admin_api {
namespace {

// The larger of the two strict encodings' lengths; none when neither can carry it.
template <class Encode>
std::optional<std::uint64_t> larger_of_both(Encode encode) {
  std::optional<std::uint64_t> size;
  for (const bool utf8 : {false, true}) {
    if (const auto bytes = encode(utf8)) {
      size = std::max<std::uint64_t>(size.value_or(0), bytes->size());
    }
  }
  return size;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    const std::size_t at = text.find(from);
    out += text.substr(0, at);
    if (at == std::string_view::npos) {
      return out;
    }
    out += to;
    text.remove_prefix(at + from.size());
  }
}

} // namespace

std::optional<std::uint64_t> measure_notice_payload(std::string_view sender,
                                                    std::string_view text) {
  return larger_of_both(
      [&](bool utf8) { return compose_consent_notice_payload(sender, text, utf8); });
}

std::optional<std::uint64_t> measure_consent_notice(bool enabled, std::string_view body,
                                                    std::string_view accept_phrase,
                                                    std::string_view sender) {
  if (!enabled) {
    return std::nullopt;
  }
  const std::string notice = replace_all(body, "{phrase}", accept_phrase);
  if (trim_white_space(notice).empty()) {
    return std::nullopt;
  }
  return measure_notice_payload(sender, notice);
}

std::optional<JsonAnswer> check_notice_payload_size(std::optional<std::uint64_t> size,
                                                    std::uint16_t limit) {
  if (!size || *size <= limit) {
    return std::nullopt;
  }
  std::string body = R"({"error":"payload_too_large","limit":)";
  append_json_unsigned(body, limit);
  body += R"(,"size":)";
  append_json_unsigned(body, *size);
  body += '}';
  return JsonAnswer{400, std::move(body)};
}

std::optional<SentPayload> sent_payload(std::optional<std::uint64_t> size, std::uint64_t limit) {
  if (!size) {
    return std::nullopt;
  }
  return SentPayload{*size, limit};
}

std::string_view settings_family_key(SettingsFamily family) noexcept {
  switch (family) {
  case SettingsFamily::LevelNames:
    return "level_names";
  case SettingsFamily::OpenNapTls:
    return "open_nap_tls_settings";
  case SettingsFamily::ServerName:
    return "server_name_settings";
  case SettingsFamily::LoginNotice:
    return "login_notice_settings";
  case SettingsFamily::Announcement:
    return "announcement_settings";
  case SettingsFamily::Local2Global:
    return "local2global_settings";
  case SettingsFamily::Motd:
    return "motd_settings";
  case SettingsFamily::Consent:
    return "consent_settings";
  case SettingsFamily::VwbBackup:
    break;
  }
  return "vwb_backup_settings";
}

std::string family_unavailable_code(SettingsFamily family) {
  return std::string(settings_family_key(family)) + "_unavailable";
}

std::string family_invalid_code(SettingsFamily family) {
  return "invalid_" + std::string(settings_family_key(family));
}

} // namespace kestrum::admin_api
