/*
 * Turns a store error into its two text forms and builds the errors that carry only a kind. Both
 * texts come from one table keyed by kind, so a new kind needs one new case there. Only the debug
 * form adds the wrapped database error.
 */
#include "links/store/linked_server_store_error.hpp"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace kestrum {
namespace {

struct LinkedServerStoreKindTexts {
  std::string_view name;
  std::string_view text;
};

LinkedServerStoreKindTexts linked_server_store_kind_texts(LinkedServerStoreError::Kind kind) {
  using Kind = LinkedServerStoreError::Kind;
  switch (kind) {
  case Kind::Storage:
    return {"Storage", "linked-server storage failed"};
  case Kind::InvalidInput:
    return {"InvalidInput", "linked-server settings are invalid"};
  case Kind::InvalidStored:
    return {"InvalidStored", "stored linked-server settings are invalid"};
  case Kind::AlreadyExists:
    return {"AlreadyExists", "linked server already exists"};
  case Kind::NotFound:
    return {"NotFound", "linked server does not exist"};
  case Kind::RegisteredAsGuild:
    return {"RegisteredAsGuild", "the server is registered as a guild peer"};
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return {"LinkedServerStoreError(?)", "linked-server storage failed"};
}

} // namespace

LinkedServerStoreError LinkedServerStoreError::of(Kind kind) {
  // A Storage error has to carry its cause, so it is built through the converting constructors
  // instead.
  if (kind == Kind::Storage) {
    throw std::logic_error("LinkedServerStoreError::of used for Storage");
  }
  LinkedServerStoreError error;
  error.kind = kind;
  return error;
}

std::string error_text(const LinkedServerStoreError& error) {
  return std::string(linked_server_store_kind_texts(error.kind).text);
}

std::string error_debug(const LinkedServerStoreError& error) {
  const std::string_view name = linked_server_store_kind_texts(error.kind).name;
  if (error.kind == LinkedServerStoreError::Kind::Storage) {
    return fmt::format("{}({})", name, error_debug(error.storage));
  }
  return std::string(name);
}

} // namespace kestrum
