/*
 * Moves a frame list between its in-place and vector forms, which share storage in a union;
 * `form_` says which member is alive and so which one may be read or destroyed.
 */
#include "registry/outbox_frames.hpp"

#include <memory>
#include <utility>

namespace kestrum {

OutboxFrames::OutboxFrames(std::vector<protocol::SharedBytes>&& frames) noexcept {
  if (frames.size() == 1) {
    std::construct_at(&one_, std::move(frames.front()));
    form_ = Form::One;
  } else if (!frames.empty()) {
    std::construct_at(&many_, std::move(frames));
    form_ = Form::Many;
  }
}

OutboxFrames::OutboxFrames(std::initializer_list<protocol::SharedBytes> frames) {
  // For three frames this switches to the vector form at once, so the pushes below do not allocate
  // again.
  reserve(frames.size());
  for (const protocol::SharedBytes& frame : frames) {
    push_back(frame);
  }
}

OutboxFrames::OutboxFrames(const OutboxFrames& other) {
  if (other.form_ == Form::One) {
    std::construct_at(&one_, other.one_);
  } else if (other.form_ == Form::Many) {
    std::construct_at(&many_, other.many_);
  }
  form_ = other.form_;
}

OutboxFrames& OutboxFrames::operator=(const OutboxFrames& other) {
  if (this != &other) {
    // The copy is made first, so a failed allocation leaves this list unchanged.
    OutboxFrames copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OutboxFrames& OutboxFrames::operator=(OutboxFrames&& other) noexcept {
  if (this != &other) {
    reset();
    take_from(other);
  }
  return *this;
}

void OutboxFrames::push_back_more(protocol::SharedBytes frame) {
  if (form_ == Form::One) {
    become_many(2);
  }
  many_.push_back(std::move(frame));
}

void OutboxFrames::reserve(std::size_t count) {
  if (form_ == Form::Many) {
    many_.reserve(count);
  } else if (count > 1) {
    // A count of 0 or 1 changes nothing, as one frame fits in place.
    become_many(count);
  }
}

void OutboxFrames::become_many(std::size_t count) {
  // Built outside the union: `one_` must be moved out and destroyed before `many_` can occupy its
  // storage.
  std::vector<protocol::SharedBytes> frames;
  frames.reserve(count);
  if (form_ == Form::One) {
    frames.push_back(std::move(one_));
    std::destroy_at(&one_);
  }
  std::construct_at(&many_, std::move(frames));
  form_ = Form::Many;
}

} // namespace kestrum
