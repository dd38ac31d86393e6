#pragma once

// VantrelImportError: the error of every step of an import from the earlier server.
//
// A struct holding a std::variant of one small struct per variant. The variants here
// are those of the import target checks:
//   TargetHasUsers  `users`: the target's main database already holds that many user
//                   rows. Display: "the import target already has {users} user rows".
//   TargetDatabase  `source`: the target's main database failed. Display: "import target
//                   database failed" (the source's text is kept for logs, not shown).

#include <cstdint>
#include <string>
#include <variant>

#include "persistence/account_store_error.hpp"

namespace kestrum {

struct VantrelImportError {
  struct TargetHasUsers {
    std::uint64_t users = 0;
    friend bool operator==(const TargetHasUsers&, const TargetHasUsers&) = default;
  };
  struct TargetDatabase {
    AccountStoreError source;
    friend bool operator==(const TargetDatabase&, const TargetDatabase&) = default;
  };

  std::variant<TargetHasUsers, TargetDatabase> detail;

  friend bool operator==(const VantrelImportError&, const VantrelImportError&) = default;
};

[[nodiscard]] std::string error_text(const VantrelImportError& error);
// "TargetHasUsers { users: 3 }", "TargetDatabase(" + the source's debug form + ")".
[[nodiscard]] std::string error_debug(const VantrelImportError& error);

// A main-store error met while opening or writing the import target: the store's
// import-target-not-empty error becomes TargetHasUsers with its count; every other one
// becomes TargetDatabase carrying it.
[[nodiscard]] VantrelImportError import_error_from_store(AccountStoreError error);

} // namespace kestrum
