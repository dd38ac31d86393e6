/*
 * Builds PointError values and turns them into text. One table function maps a kind to its name
 * and its sentence; error_text uses the sentence, while error_debug uses the name and adds the
 * wrapped error where the kind carries one.
 */
#include "persistence/point_error.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrum {
namespace {

using Kind = PointError::Kind;

// Both views point at string literals, so they stay valid after the struct is gone.
struct KindTexts {
  std::string_view name;
  std::string_view text;
};

// The switch has no default, which lets a compiler warn when a new kind lacks its texts. The
// return after it answers for a value outside the enumerators.
KindTexts texts(Kind kind) {
  switch (kind) {
  case Kind::Persistence:
    return {"Persistence", "point storage is unavailable"};
  case Kind::Storage:
    return {"Storage", "point database operation failed"};
  case Kind::InvalidSettings:
    return {"InvalidSettings", "point settings are invalid"};
  case Kind::RevisionConflict:
    return {"RevisionConflict", "point settings revision conflict"};
  case Kind::AccountNotFound:
    return {"AccountNotFound", "point account was not found"};
  case Kind::AccountInactive:
    return {"AccountInactive", "point account is not an active registered account"};
  case Kind::NegativeBalance:
    return {"NegativeBalance", "point balance cannot fall below the configured floor"};
  case Kind::InsufficientBalance:
    return {"InsufficientBalance", "point balance is insufficient for the transfer"};
  case Kind::NegativeAmount:
    return {"NegativeAmount", "point transfer amount must not be negative"};
  case Kind::ArithmeticOverflow:
    return {"ArithmeticOverflow", "point arithmetic overflow"};
  case Kind::DatabaseBusy:
    return {"DatabaseBusy", "point database concurrency limit is busy"};
  case Kind::InvalidStoredBalance:
    return {"InvalidStoredBalance", "stored point balance is invalid"};
  case Kind::OwnerUnavailable:
    return {"OwnerUnavailable", "point balance owner is unavailable"};
  }
  return {"PointError(?)", "point operation failed"};
}

} // namespace

PointError PointError::of(Kind kind) {
  // These two kinds carry a wrapped error that this function has no way to receive, so asking for
  // them is a programming mistake and throws instead of giving an error with empty details.
  if (kind == Kind::Persistence || kind == Kind::Storage) {
    throw std::logic_error("PointError::of needs a kind without fields");
  }
  PointError error;
  error.kind = kind;
  return error;
}

PointError PointError::from_persistence(AccountStoreError error) {
  PointError out;
  out.kind = Kind::Persistence;
  out.persistence = std::move(error);
  return out;
}

std::string error_text(const PointError& error) {
  return std::string(texts(error.kind).text);
}

std::string error_debug(const PointError& error) {
  const std::string_view name = texts(error.kind).name;
  // The wrapped error goes in parentheses after the kind name, and only the field that matches the
  // kind is read.
  switch (error.kind) {
  case Kind::Persistence:
    return fmt::format("{}({})", name, error_debug(error.persistence));
  case Kind::Storage:
    return fmt::format("{}({})", name, error_debug(error.storage));
  default:
    return std::string(name);
  }
}

} // namespace kestrum
