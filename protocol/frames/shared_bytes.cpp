#include "protocol/frames/shared_bytes.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>

namespace kestrum::protocol {

SharedBytes SharedBytes::freeze(std::string&& owned) {
  if (owned.empty()) {
    return {};
  }
  auto owner = std::make_shared<const std::string>(std::move(owned));
  const std::string_view all = *owner;
  return view_into(std::move(owner), all);
}

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  return build(bytes.size(), [bytes](char* out) { std::memcpy(out, bytes.data(), bytes.size()); });
}

SharedBytes SharedBytes::view_into(std::shared_ptr<const std::string> owner,
                                   std::string_view bytes) {
  SharedBytes out;
  if (!owner) {
    return out;
  }
  out.data_ = bytes.data();
  out.size_ = bytes.size();
  out.owner_ = std::move(owner);
  return out;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const noexcept {
  SharedBytes out;
  if (offset >= size_) {
    return out;
  }
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

SharedBytes SharedBytes::slice_of(std::string_view inner) const noexcept {
  if (inner.empty()) {
    return {};
  }
  [[maybe_unused]] const std::less_equal<const char*> le;
  assert(le(data_, inner.data()) && le(inner.data() + inner.size(), data_ + size_) &&
         "slice_of needs a view into this buffer");
  return slice(static_cast<std::size_t>(inner.data() - data_), inner.size());
}

} // namespace kestrum::protocol
