/*
 * Maps a migration version to the schema checkpoint verified right after it, or to none.
 */
#include "persistence/database/migration_catalogue.hpp"

namespace kestrum {

std::optional<int> migration_checkpoint(std::int64_t version) noexcept {
  if (version < 1 || version > kTargetSchemaVersion) {
    return std::nullopt;
  }
  switch (version) {
  case 3:
  case 7:
  case 11:
  case 20:
  case 21:
  case 22:
    return std::nullopt;
  case 34:
  case 35:
    return 33;
  case 68:
    return 67;
  default:
    if (version >= 44 && version <= 58) {
      return std::nullopt;
    }
    // Every other version verifies the checkpoint of its own number: 59 gives 59.
    return static_cast<int>(version);
  }
}

} // namespace kestrum
