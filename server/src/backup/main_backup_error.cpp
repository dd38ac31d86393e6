/*
 * Maps a MainBackupError to text in two forms, both chosen by `kind` alone. error_text returns
 * literals, so the view stays valid for the whole run; error_debug builds a new string and nests
 * the carried error's own debug form. A carried field that does not belong to `kind` is not read.
 */
#include "backup/main_backup_error.hpp"

#include <utility>

namespace kestrum {

std::string_view error_text(const MainBackupError& error) noexcept {
  using Kind = MainBackupError::Kind;
  switch (error.kind) {
  case Kind::Io:
    return "backup io failed";
  case Kind::Sqlite:
    return "backup sqlite failed";
  case Kind::Persistence:
    return "backup persistence failed";
  case Kind::Json:
    return "backup manifest failed";
  case Kind::Invalid:
    return "backup input is invalid";
  case Kind::CheckpointBusy:
    return "backup checkpoint was blocked by an open connection";
  }
  // Reached when `kind` holds none of the listed values. The switch has no default, so a compiler
  // can still warn about a new kind without a text.
  return "backup input is invalid";
}

std::string error_debug(const MainBackupError& error) {
  using Kind = MainBackupError::Kind;
  switch (error.kind) {
  case Kind::Io:
    return "Io(" + error.io.message() + ")";
  case Kind::Sqlite:
    return "Sqlite(" + error_debug(error.sqlite) + ")";
  case Kind::Persistence:
    return "Persistence(" + error_debug(error.persistence) + ")";
  case Kind::Json:
    return "Json(" + error_debug(error.json) + ")";
  case Kind::Invalid:
    return "Invalid";
  case Kind::CheckpointBusy:
    return "CheckpointBusy";
  }
  return "Invalid";
}

} // namespace kestrum
