#include "persistence/sqlite/account_store_error.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
  case Kind::Storage:
    return "Storage";
  case Kind::InvalidAccountInput:
    return "InvalidAccountInput";
  case Kind::InvalidPassword:
    return "InvalidPassword";
  case Kind::PasswordHash:
    return "PasswordHash";
  case Kind::InvalidStoredAccount:
    return "InvalidStoredAccount";
  case Kind::InvalidWallopPreference:
    return "InvalidWallopPreference";
  case Kind::InvalidSchema:
    return "InvalidSchema";
  case Kind::PragmaMismatch:
    return "PragmaMismatch";
  case Kind::UnsupportedMigration:
    return "UnsupportedMigration";
  case Kind::AccountNotFound:
    return "AccountNotFound";
  case Kind::BanAlreadyExists:
    return "BanAlreadyExists";
  case Kind::InvalidStoredSecret:
    return "InvalidStoredSecret";
  case Kind::Encryption:
    return "Encryption";
  case Kind::InvalidCiphertext:
    return "InvalidCiphertext";
  case Kind::SyncDeadlineExceeded:
    return "SyncDeadlineExceeded";
  case Kind::AuthRevisionClockExhausted:
    return "AuthRevisionClockExhausted";
  case Kind::PointInitialization:
    return "PointInitialization";
  case Kind::ImportTargetNotEmpty:
    return "ImportTargetNotEmpty";
  }
  return "AccountStoreError(?)";
}

} // namespace

AccountStoreError AccountStoreError::of(Kind kind) {
  switch (kind) {
  case Kind::Storage:
  case Kind::PragmaMismatch:
  case Kind::UnsupportedMigration:
  case Kind::ImportTargetNotEmpty:
    throw std::logic_error("AccountStoreError::of used for a kind that carries fields");
  default:
    break;
  }
  AccountStoreError error;
  error.kind = kind;
  return error;
}

AccountStoreError AccountStoreError::invalid_schema() {
  return of(Kind::InvalidSchema);
}

AccountStoreError AccountStoreError::pragma_mismatch(std::string_view setting,
                                                     std::string_view expected,
                                                     std::string actual) {
  AccountStoreError error;
  error.kind = Kind::PragmaMismatch;
  error.setting = setting;
  error.expected = expected;
  error.actual = std::move(actual);
  return error;
}

AccountStoreError AccountStoreError::unsupported_migration(std::int64_t version) {
  AccountStoreError error;
  error.kind = Kind::UnsupportedMigration;
  error.version = version;
  return error;
}

AccountStoreError AccountStoreError::import_target_not_empty(std::int64_t users) {
  AccountStoreError error;
  error.kind = Kind::ImportTargetNotEmpty;
  error.users = users;
  return error;
}

std::unexpected<AccountStoreError> store_failure(Kind kind) {
  return std::unexpected(AccountStoreError::of(kind));
}

std::unexpected<AccountStoreError> store_failure(SqliteError error) {
  return std::unexpected(AccountStoreError(std::move(error)));
}

std::string error_text(const AccountStoreError& error) {
  switch (error.kind) {
  case Kind::Storage:
    return "persistent storage failed";
  case Kind::InvalidAccountInput:
    return "invalid account input";
  case Kind::InvalidPassword:
    return "invalid password";
  case Kind::PasswordHash:
    return "password hashing failed";
  case Kind::InvalidStoredAccount:
    return "invalid stored account";
  case Kind::InvalidWallopPreference:
    return "invalid stored Wallop preference";
  case Kind::InvalidSchema:
    return "database schema is invalid";
  case Kind::PragmaMismatch:
    return fmt::format("database PRAGMA {} mismatch: expected {}, actual {}", error.setting,
                       error.expected, error.actual);
  case Kind::UnsupportedMigration:
    return fmt::format("database migration version {} is newer than this binary", error.version);
  case Kind::AccountNotFound:
    return "account not found";
  case Kind::BanAlreadyExists:
    return "ban already exists";
  case Kind::InvalidStoredSecret:
    return "invalid stored application secret";
  case Kind::Encryption:
    return "encryption failed";
  case Kind::InvalidCiphertext:
    return "invalid ciphertext";
  case Kind::SyncDeadlineExceeded:
    return "link synchronization deadline exceeded";
  case Kind::AuthRevisionClockExhausted:
    return "administrator authentication revision clock is exhausted";
  case Kind::PointInitialization:
    return "point account initialization failed";
  case Kind::ImportTargetNotEmpty:
    return fmt::format("import target database already has {} user rows", error.users);
  }
  return "unknown account store error";
}

std::string error_debug(const AccountStoreError& error) {
  const std::string_view name = kind_name(error.kind);
  switch (error.kind) {
  case Kind::Storage:
    return fmt::format("{}({})", name, error_debug(error.storage));
  case Kind::PragmaMismatch:
    return fmt::format("{} {{ setting: {:?}, expected: {:?}, actual: {:?} }}", name, error.setting,
                       error.expected, error.actual);
  case Kind::UnsupportedMigration:
    return fmt::format("{}({})", name, error.version);
  case Kind::ImportTargetNotEmpty:
    return fmt::format("{} {{ users: {} }}", name, error.users);
  default:
    return std::string(name);
  }
}

std::string describe_store_error(const AccountStoreError& error) {
  if (error.kind == Kind::Storage) {
    return error_text(error.storage);
  }
  return error_text(error);
}

} // namespace kestrum
