#pragma once

// A once-per-type report set: one bit per 16-bit message type (1,024 words of 64 bits),
// all clear at start (the words are allocated at the first mark). A session keeps one per kind of report so that a type it cannot
// handle or send costs at most one diagnostic line per session. Not thread-safe: a set
// belongs to one session task.

#include <array>
#include <cstdint>
#include <memory>

namespace kestrum {

class MessageTypeReportSet {
public:
  MessageTypeReportSet() = default;

  // True when the type's bit was clear; the bit is set either way. The caller writes its
  // line only on true.
  [[nodiscard]] bool mark_type_reported(std::uint16_t message_type) {
    if (!words_) {
      words_ = std::make_unique<Words>();
    }
    std::uint64_t& word = (*words_)[message_type / 64];
    const std::uint64_t bit = std::uint64_t{1} << (message_type % 64);
    const bool was_clear = (word & bit) == 0;
    word |= bit;
    return was_clear;
  }

private:
  using Words = std::array<std::uint64_t, 1024>;
  // Made (zero-filled by value-initialisation) at the first mark: most sessions never
  // report anything, and 8 KB per set per session adds up.
  std::unique_ptr<Words> words_;
};

} // namespace kestrum
