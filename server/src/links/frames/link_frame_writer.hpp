#pragma once

// LinkFrameWriter: the one builder of link payloads and of whole link frames.
//
// A writer made with a text flag alone builds a payload (builders then wrap it in a
// LinkFrame); one made with a message type and a byte order builds a whole frame in
// place, header first, and `finish` writes the length word.
//
// Byte grammar written (SP is one space byte 0x20):
//
//   frame   = length type payload      ; header mode: 4 header bytes, u16 words in the
//                                      ; chosen byte order (link_frame.hpp)
//   payload = [ field *( SP field ) ]
//   field   = DQ DQ                 ; push_text of a text that is empty or only ASCII
//                                   ; white space (SP, HT, LF, FF, CR) after encoding
//           / DQ 1*byte DQ          ; push_text of a text holding a space or opening
//                                   ; with a double quote
//           / *byte                 ; push_text of any other text, push_text_raw (even
//                                   ; empty), the integer pushes (plain decimal, "-"
//                                   ; for negatives), push_f64 (below)
//
// Quotes inside a text are written as they are: peers read a quoted field up to a quote
// followed by a space or the end, and nothing is escaped on the link. So a text holding
// a quote followed by a space has no form a peer reads back: pushing one fails, rather
// than letting the text's tail pass for further fields.
//
// Texts are encoded for the link: copied as UTF-8 on a UTF-8 link, strictly converted on
// a CP932 link. A text that CP932 cannot hold, one that cannot be written (above), or
// bytes pushed as text that are not valid UTF-8, clear `ok()` and write nothing of
// themselves (the separating space of that field stays); the builder that owns the
// writer then discards the payload instead of sending it.
//
// Payloads may hold credentials, so the writer never leaves their bytes behind: growing
// the buffer overwrites the old one before releasing it, and whatever the writer still
// holds when it is destroyed (a payload or frame that was never taken) is overwritten
// with zeros (OPENSSL_cleanse). A payload or frame handed out is the caller's to guard.
//
// A plain value (move-only); one builder uses one writer on one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_record_extension.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

class LinkFrameWriter {
public:
  // An empty payload for a link whose texts are UTF-8 (`utf8`) or CP932.
  explicit LinkFrameWriter(bool utf8);
  // A frame of `message_type` with a zeroed length word and the type word in the chosen
  // byte order, and no payload yet.
  LinkFrameWriter(std::uint16_t message_type, bool big_endian, bool utf8);
  LinkFrameWriter(LinkFrameWriter&& other) noexcept;
  LinkFrameWriter& operator=(LinkFrameWriter&& other) noexcept;
  LinkFrameWriter(const LinkFrameWriter&) = delete;
  LinkFrameWriter& operator=(const LinkFrameWriter&) = delete;
  ~LinkFrameWriter();

  // One text field with the quoting rule of the grammar.
  void push_text(std::string_view text);
  // Bytes as one text field: push_text when they are valid UTF-8, else `ok()` clears.
  void push_text_bytes(std::string_view bytes);
  // One text field as its encoded bytes, without quoting, even when empty.
  void push_text_raw(std::string_view text);
  // One decimal field.
  void push_i64(std::int64_t value);
  void push_i32(std::int32_t value);
  void push_u64(std::uint64_t value);
  // The shortest decimal that reads back as `value`, never in exponent form: 2.0 is "2",
  // 1e21 a 1 and 21 zeros, 0.1 "0.1", negative zero "-0"; "NaN", "inf" and "-inf".
  void push_f64(double value);

  // The dialect-dependent tail of a user record or state update after `value`:
  //   Kestrum   value
  //   Vantrel   value, then "1 0 0 \"\" 0" when `console` is set, "0 0 0 0 0" when clear
  //   RozuzUdo  nothing
  void push_dialect_tail(LinkDialect dialect, std::int64_t value, bool console);

  // "kestrum-ext1", then each field of encode_user_extension_fields as a text.
  void push_extension_fields(const UserExtensionFields& fields);

  // False once a push failed; the payload must then not be sent.
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] bool utf8() const noexcept { return utf8_; }
  // The payload bytes written so far (after the header in frame mode).
  [[nodiscard]] std::string_view payload() const noexcept;
  // The payload, handed over (the header of a frame-mode writer is dropped).
  [[nodiscard]] std::string take_payload() &&;

  // The payload as a link frame of `message_type`; none (and the buffer wiped) when a
  // push failed or the payload is longer than a frame can announce. For builders of
  // payload-mode writers.
  [[nodiscard]] std::optional<LinkFrame> into_frame(std::uint16_t message_type) &&;

  // The whole frame of a frame-mode writer, its length word written in the chosen byte
  // order. None (and the buffer wiped) when a push failed, the writer has no header, or
  // the payload is longer than `max_payload` or than a frame can announce.
  [[nodiscard]] std::optional<protocol::SharedBytes> finish(std::size_t max_payload,
                                                            bool big_endian) &&;

private:
  void separate();
  void append(std::string_view bytes);
  void append_decimal(std::string_view digits);
  void wipe() noexcept;

  std::string buffer_;
  std::size_t header_ = 0; // 4 in frame mode, 0 in payload mode
  bool utf8_;
  bool ok_ = true;
};

// The name the payload builders use: one writer, without a header.
using LinkPayloadWriter = LinkFrameWriter;

} // namespace kestrum
