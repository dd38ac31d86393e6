/*
 * Builds channel store errors and turns them into text. Both text functions draw on one function
 * keyed by kind, which keeps a kind's name and sentence side by side. The debug form then adds the
 * wrapped error for the two kinds that carry one.
 */
#include "channels/records/channel_store_error.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrum {
namespace {

struct ChannelStoreKindTexts {
  std::string_view name;
  std::string_view text;
};

ChannelStoreKindTexts channel_store_kind_texts(ChannelStoreError::Kind kind) {
  using Kind = ChannelStoreError::Kind;
  switch (kind) {
  case Kind::Persistence:
    return {"Persistence", "persistent storage failed"};
  case Kind::Storage:
    return {"Storage", "persistent storage failed"};
  case Kind::InvalidChannel:
    return {"InvalidChannel", "invalid channel"};
  case Kind::InvalidStoredChannel:
    return {"InvalidStoredChannel", "invalid stored channel"};
  case Kind::DuplicateChannel:
    return {"DuplicateChannel", "duplicate channel"};
  case Kind::TooManyChannels:
    return {"TooManyChannels", "too many channels"};
  case Kind::RevisionConflict:
    return {"RevisionConflict", "channel revision conflict"};
  case Kind::RevisionOverflow:
    return {"RevisionOverflow", "channel revision overflow"};
  case Kind::InvalidChannelPolicy:
    return {"InvalidChannelPolicy", "invalid channel runtime policy"};
  }
  // Reached only by a value that is no enumerator, such as 9 cast to Kind, which still gets a
  // text.
  return {"ChannelStoreError(?)", "unknown channel store error"};
}

} // namespace

ChannelStoreError ChannelStoreError::open_failed(AccountStoreError error) {
  ChannelStoreError failure;
  failure.kind = Kind::Persistence;
  failure.persistence = std::move(error);
  return failure;
}

ChannelStoreError ChannelStoreError::of(Kind kind) {
  // A bare kind cannot supply the error these two wrap; `open_failed` and the SqliteError
  // constructor build them.
  if (kind == Kind::Persistence || kind == Kind::Storage) {
    throw std::logic_error("ChannelStoreError::of used for a kind that wraps an error");
  }
  ChannelStoreError error;
  error.kind = kind;
  return error;
}

std::string error_text(const ChannelStoreError& error) {
  return std::string(channel_store_kind_texts(error.kind).text);
}

std::string error_debug(const ChannelStoreError& error) {
  const std::string_view name = channel_store_kind_texts(error.kind).name;
  switch (error.kind) {
  case ChannelStoreError::Kind::Persistence:
    return fmt::format("{}({})", name, error_debug(error.persistence));
  case ChannelStoreError::Kind::Storage:
    // SqliteError converts implicitly to ChannelStoreError, so this call relies on an overload
    // that takes SqliteError itself; without one it would come back here with another Storage
    // error.
    return fmt::format("{}({})", name, error_debug(error.storage));
  default:
    return std::string(name);
  }
}

} // namespace kestrum
