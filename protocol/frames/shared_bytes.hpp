#pragma once

// SharedBytes: an immutable, reference-counted byte buffer with zero-copy slices.
//
// Frames, encoded payloads and outgoing batches are handed between tasks and threads
// without copying: every copy of a SharedBytes, and every slice taken from it, shares
// one owner and keeps it alive. The bytes never change once frozen, so any number of
// threads may read them at once. Bytes are held as `char` (the codebase's byte-view
// type is std::string_view); compare byte values through `unsigned char`.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/frames/byte_block_cache.hpp"

namespace kestrum::protocol {

class SharedBytes {
public:
  // An empty buffer; owns nothing and never allocates.
  SharedBytes() = default;

  // Takes over a growable buffer without copying its bytes.
  [[nodiscard]] static SharedBytes freeze(std::string&& owned);
  // Copies the bytes into a new buffer of exactly that size.
  [[nodiscard]] static SharedBytes copy_of(std::string_view bytes);
  // A new buffer of `size` bytes that `write(char* out)` fills once, made with one
  // allocation (the bytes and their reference count together, in a block of the
  // thread's cache when small: byte_block_cache.hpp): the form for bytes written in
  // place, such as an encoded frame.
  template <class Write> [[nodiscard]] static SharedBytes build(std::size_t size, Write&& write) {
    if (size == 0) {
      return {};
    }
    std::shared_ptr<char[]> owner =
        std::allocate_shared_for_overwrite<char[]>(ByteBlockAllocator<char>(), size);
    write(owner.get());
    SharedBytes out;
    out.data_ = owner.get();
    out.size_ = size;
    out.owner_ = std::move(owner);
    return out;
  }
  // A view over bytes owned by `owner`, which the result keeps alive. `bytes` must lie
  // inside `*owner` and `*owner` must not change for as long as the result lives.
  [[nodiscard]] static SharedBytes view_into(std::shared_ptr<const std::string> owner,
                                             std::string_view bytes);

  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // The bytes [offset, offset + length) sharing this buffer's owner. The range is
  // clamped to the buffer, so an out-of-range request yields a shorter (or empty) slice.
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const noexcept;
  // The slice covering `inner`, which must be a view into this buffer (for example a
  // token range from a decoder); the assertion guards against views of other buffers.
  [[nodiscard]] SharedBytes slice_of(std::string_view inner) const noexcept;

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const SharedBytes& a, std::string_view b) noexcept {
    return a.view() == b;
  }

private:
  std::shared_ptr<const void> owner_; // a std::string, or the bytes of build()
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace kestrum::protocol
