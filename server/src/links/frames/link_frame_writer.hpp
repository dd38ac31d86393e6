#pragma once

// LinkPayloadWriter: the builder of the space-separated payloads of link messages.
//
// Byte grammar written (SP is one space byte 0x20):
//
//   payload = [ field *( SP field ) ]
//   field   = DQ DQ                 ; push_text of a text that is empty or only ASCII
//                                   ; white space (SP, HT, LF, FF, CR) after encoding
//           / DQ 1*byte DQ          ; push_text of a text holding a space
//           / *byte                 ; push_text of any other text, push_text_raw (even
//                                   ; empty), push_i64 / push_i32 (plain decimal, "-"
//                                   ; for negatives)
//
// Quotes inside a text are written as they are: peers read a quoted field up to a quote
// followed by a space or the end, and nothing is escaped on the link.
//
// Texts are encoded for the link: copied as UTF-8 on a UTF-8 link, strictly converted on
// a CP932 link. A text that CP932 cannot hold clears `ok()` and writes nothing of
// itself (the separating space of that field stays); the builder that owns the writer
// then discards the payload instead of sending it. The writer never fails otherwise.
//
// A plain value; one builder uses one writer on one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "links/link_dialect.hpp"

namespace kestrum {

class LinkPayloadWriter {
public:
  // An empty payload for a link whose texts are UTF-8 (`utf8`) or CP932.
  explicit LinkPayloadWriter(bool utf8) : utf8_(utf8) {}

  // One text field with the quoting rule of the grammar.
  void push_text(std::string_view text);
  // One text field as its encoded bytes, without quoting, even when empty.
  void push_text_raw(std::string_view text);
  // One signed decimal field.
  void push_i64(std::int64_t value);
  void push_i32(std::int32_t value);

  // The dialect-dependent tail of a user record after `value`:
  //   Kestrum   value
  //   Vantrel   value, then "1 0 0 \"\" 0" when `flag` is set, "0 0 0 0 0" when clear
  //   RozuzUdo  nothing
  void push_dialect_tail(LinkDialect dialect, std::int64_t value, bool flag);

  // False once a text could not be encoded; the payload must then not be sent.
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] bool utf8() const noexcept { return utf8_; }
  [[nodiscard]] const std::string& payload() const& noexcept { return buffer_; }
  [[nodiscard]] std::string take_payload() && { return std::move(buffer_); }

private:
  void separate();

  std::string buffer_;
  bool utf8_;
  bool ok_ = true;
};

} // namespace kestrum
