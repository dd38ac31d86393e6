#include "persistence/migration_runner.hpp"

namespace kestrum {

std::expected<void, AccountStoreError> run_migrations(Connection& connection) {
  (void)connection; // no migrations are built in yet
  return {};
}

} // namespace kestrum
