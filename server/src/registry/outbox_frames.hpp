#pragma once

// OutboxFrames: the encoded frames of one outbox message, in order. One frame, what
// almost every delivery carries, is kept in place; two or more are kept in a vector. A
// message of one frame therefore costs no allocation of its own, which matters because
// the sender allocates it and the recipient's loop, often another thread, frees it.
//
// It reads like a vector: the frames are contiguous (begin() to end()), and a vector
// converts into it without copying frames. Not thread-safe; copies share the frames'
// bytes, as SharedBytes copies do.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

class OutboxFrames {
public:
  using value_type = protocol::SharedBytes;
  using iterator = protocol::SharedBytes*;
  using const_iterator = const protocol::SharedBytes*;

  OutboxFrames() noexcept {}
  // Takes over the vector's frames (one frame moves into place).
  OutboxFrames(std::vector<protocol::SharedBytes>&& frames) noexcept; // NOLINT: converts
  OutboxFrames(std::initializer_list<protocol::SharedBytes> frames);
  OutboxFrames(const OutboxFrames& other);
  OutboxFrames(OutboxFrames&& other) noexcept { take_from(other); }
  OutboxFrames& operator=(const OutboxFrames& other);
  OutboxFrames& operator=(OutboxFrames&& other) noexcept;
  ~OutboxFrames() { reset(); }

  void push_back(protocol::SharedBytes frame) {
    if (form_ == Form::None) {
      std::construct_at(&one_, std::move(frame));
      form_ = Form::One;
      return;
    }
    push_back_more(std::move(frame));
  }
  // Room for `count` frames: two or more are held in a vector from then on.
  void reserve(std::size_t count);
  void clear() noexcept { reset(); }

  [[nodiscard]] std::size_t size() const noexcept {
    return form_ == Form::Many ? many_.size() : static_cast<std::size_t>(form_);
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] protocol::SharedBytes* data() noexcept {
    return form_ == Form::Many ? many_.data() : &one_;
  }
  [[nodiscard]] const protocol::SharedBytes* data() const noexcept {
    return form_ == Form::Many ? many_.data() : &one_;
  }
  [[nodiscard]] iterator begin() noexcept { return data(); }
  [[nodiscard]] iterator end() noexcept { return data() + size(); }
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size(); }
  // The first and last frames, and the i-th; the list must hold them.
  [[nodiscard]] protocol::SharedBytes& front() noexcept { return *data(); }
  [[nodiscard]] const protocol::SharedBytes& front() const noexcept { return *data(); }
  [[nodiscard]] protocol::SharedBytes& back() noexcept { return data()[size() - 1]; }
  [[nodiscard]] const protocol::SharedBytes& back() const noexcept { return data()[size() - 1]; }
  [[nodiscard]] protocol::SharedBytes& operator[](std::size_t i) noexcept { return data()[i]; }
  [[nodiscard]] const protocol::SharedBytes& operator[](std::size_t i) const noexcept {
    return data()[i];
  }

private:
  // None: neither member lives. One: `one_` holds the frame. Many: `many_` lives (it may
  // hold any number, after a reserve).
  enum class Form : std::uint8_t { None = 0, One = 1, Many = 2 };

  void reset() noexcept {
    if (form_ == Form::One) {
      std::destroy_at(&one_);
    } else if (form_ == Form::Many) {
      std::destroy_at(&many_);
    }
    form_ = Form::None;
  }
  // Moves `other`'s frames into this list, which holds none; `other` is left empty.
  void take_from(OutboxFrames& other) noexcept {
    if (other.form_ == Form::One) {
      std::construct_at(&one_, std::move(other.one_));
    } else if (other.form_ == Form::Many) {
      std::construct_at(&many_, std::move(other.many_));
    }
    form_ = other.form_;
    other.reset();
  }
  // push_back when the list holds a frame already.
  void push_back_more(protocol::SharedBytes frame);
  // Turns the list into a vector form with room for `count` frames.
  void become_many(std::size_t count);

  union {
    protocol::SharedBytes one_;
    std::vector<protocol::SharedBytes> many_;
  };
  Form form_ = Form::None;
};

} // namespace kestrum
