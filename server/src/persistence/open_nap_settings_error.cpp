#include "persistence/open_nap_settings_error.hpp"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;

struct KindTexts {
  std::string_view name;
  std::string_view text;
};

KindTexts texts(Kind kind) {
  switch (kind) {
  case Kind::Persistence:
    return {"Persistence", "persistent storage failed"};
  case Kind::InvalidSettings:
    return {"InvalidSettings", "invalid OpenNap settings"};
  case Kind::InvalidStoredSettings:
    return {"InvalidStoredSettings", "invalid stored OpenNap settings"};
  case Kind::SettingsNotInitialized:
    return {"SettingsNotInitialized", "OpenNap settings are not initialized"};
  case Kind::RevisionConflict:
    return {"RevisionConflict", "OpenNap settings revision conflict"};
  case Kind::RevisionOverflow:
    return {"RevisionOverflow", "OpenNap settings revision overflow"};
  case Kind::InvalidUpdater:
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
  return std::string(texts(error.kind).text);
}

std::string error_debug(const OpenNapSettingsError& error) {
  const std::string_view name = texts(error.kind).name;
  if (error.kind == Kind::Persistence) {
    return fmt::format("{}({})", name, error_debug(error.persistence));
  }
  return std::string(name);
}

} // namespace kestrum
