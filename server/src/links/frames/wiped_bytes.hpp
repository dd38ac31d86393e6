#pragma once

// Bytes read from a link may hold credentials (user records carry them), so the buffers
// they are read or unpacked into are overwritten with zeros before their memory goes
// back: at once on a path that drops them, and, once frozen, when the last holder of the
// bytes or of a slice of them lets go. Header-only (the fuzz build takes it as it is).

#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

inline void wipe_bytes(std::string& bytes) noexcept {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// `bytes` frozen; they are wiped when the last SharedBytes sharing them is released.
[[nodiscard]] inline protocol::SharedBytes freeze_wiped(std::string&& bytes) {
  if (bytes.empty()) {
    return {};
  }
  std::shared_ptr<const std::string> owner(new std::string(std::move(bytes)), [](const std::string* held) {
    auto* owned = const_cast<std::string*>(held);
    wipe_bytes(*owned);
    delete owned;
  });
  const std::string_view all = *owner;
  return protocol::SharedBytes::view_into(std::move(owner), all);
}

} // namespace kestrum
