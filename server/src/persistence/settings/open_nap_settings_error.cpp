#include "persistence/settings/open_nap_settings_error.hpp"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace kestrum {
namespace {

using SettingsKind = OpenNapSettingsError::Kind;

struct SettingsKindTexts {
  std::string_view name;
  std::string_view text;
};

SettingsKindTexts settings_kind_texts(SettingsKind kind) {
  switch (kind) {
  case SettingsKind::Persistence:
    return {"Persistence", "persistent storage failed"};
  case SettingsKind::InvalidSettings:
    return {"InvalidSettings", "invalid OpenNap settings"};
  case SettingsKind::InvalidStoredSettings:
    return {"InvalidStoredSettings", "invalid stored OpenNap settings"};
  case SettingsKind::SettingsNotInitialized:
    return {"SettingsNotInitialized", "OpenNap settings are not initialized"};
  case SettingsKind::RevisionConflict:
    return {"RevisionConflict", "OpenNap settings revision conflict"};
  case SettingsKind::RevisionOverflow:
    return {"RevisionOverflow", "OpenNap settings revision overflow"};
  case SettingsKind::InvalidUpdater:
    return {"InvalidUpdater", "invalid settings updater"};
  }
  return {"OpenNapSettingsError(?)", "unknown OpenNap settings error"};
}

} // namespace

OpenNapSettingsError OpenNapSettingsError::of(Kind kind) {
  if (kind == Kind::Persistence) {
    throw std::logic_error("OpenNapSettingsError::of used for Persistence");
  }
  OpenNapSettingsError error;
  error.kind = kind;
  return error;
}

std::string error_text(const OpenNapSettingsError& error) {
  std::string text(settings_kind_texts(error.kind).text);
  if (!error.refused.empty()) {
    text += ": ";
    text += error.refused;
  }
  return text;
}

std::string error_debug(const OpenNapSettingsError& error) {
  const std::string_view name = settings_kind_texts(error.kind).name;
  if (error.kind == SettingsKind::Persistence) {
    return fmt::format("{}({})", name, error_debug(error.persistence));
  }
  return std::string(name);
}

} // namespace kestrum
