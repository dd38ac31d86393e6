/*
 * Creates points errors and renders them for display or diagnosis. Both renderings draw on a
 * single lookup by kind, so a new kind needs its name and sentence there, and a case in
 * error_debug as well if it wraps another error.
 */
#include "persistence/points/point_error.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrum {
namespace {

using PointKind = PointError::Kind;

// The name serves error_debug and the sentence error_text. Being views of literals, they can be
// returned by value without owning anything.
struct PointKindTexts {
  std::string_view name;
  std::string_view text;
};

PointKindTexts point_kind_texts(PointKind kind) {
  switch (kind) {
  case PointKind::Persistence:
    return {"Persistence", "point storage is unavailable"};
  case PointKind::Storage:
    return {"Storage", "point database operation failed"};
  case PointKind::InvalidSettings:
    return {"InvalidSettings", "point settings are invalid"};
  case PointKind::RevisionConflict:
    return {"RevisionConflict", "point settings revision conflict"};
  case PointKind::AccountNotFound:
    return {"AccountNotFound", "point account was not found"};
  case PointKind::AccountInactive:
    return {"AccountInactive", "point account is not an active registered account"};
  case PointKind::NegativeBalance:
    return {"NegativeBalance", "point balance cannot fall below the configured floor"};
  case PointKind::InsufficientBalance:
    return {"InsufficientBalance", "point balance is insufficient for the transfer"};
  case PointKind::NegativeAmount:
    return {"NegativeAmount", "point transfer amount must not be negative"};
  case PointKind::ArithmeticOverflow:
    return {"ArithmeticOverflow", "point arithmetic overflow"};
  case PointKind::DatabaseBusy:
    return {"DatabaseBusy", "point database concurrency limit is busy"};
  case PointKind::InvalidStoredBalance:
    return {"InvalidStoredBalance", "stored point balance is invalid"};
  case PointKind::OwnerUnavailable:
    return {"OwnerUnavailable", "point balance owner is unavailable"};
  }
  // Reached only when the value matches no enumerator, for example after a bad cast; the callers
  // then still get printable text.
  return {"PointError(?)", "point operation failed"};
}

} // namespace

PointError PointError::of(Kind kind) {
  // A Persistence or Storage error built here would hold a default wrapped error, so both are
  // refused; from_persistence and the SqliteError constructor fill the matching field.
  if (kind == Kind::Persistence || kind == Kind::Storage) {
    throw std::logic_error("PointError::of needs a kind without fields");
  }
  PointError error;
  error.kind = kind;
  return error;
}

PointError PointError::from_persistence(AccountStoreError error) {
  PointError out;
  // The kind has to be set along with the field, since a default PointError says Storage and
  // error_debug would then print the wrong one.
  out.kind = Kind::Persistence;
  out.persistence = std::move(error);
  return out;
}

std::string error_text(const PointError& error) {
  return std::string(point_kind_texts(error.kind).text);
}

std::string error_debug(const PointError& error) {
  const std::string_view name = point_kind_texts(error.kind).name;
  switch (error.kind) {
  case PointKind::Persistence:
    return fmt::format("{}({})", name, error_debug(error.persistence));
  case PointKind::Storage:
    return fmt::format("{}({})", name, error_debug(error.storage));
  // The remaining kinds have nothing to wrap, so InvalidSettings prints as just that name.
  default:
    return std::string(name);
  }
}

} // namespace kestrum
