#pragma once

// Fields that Kestrum links add to link records, and how a record loses them on its
// way to a link of another dialect.
//
// Server publication (8011), as read with the payload tokenizer:
//
//   8011 = host SP port SP text SP handle SP text SP parent SP flag SP text [SP ext]
//
// The ninth field `ext` (the extension flag) is written only to Kestrum links; every
// other dialect gets the first eight fields. Cutting shares the original payload's
// bytes (no copy). Pure and thread-safe.

#include <optional>

#include "links/link_dialect.hpp"
#include "links/link_frame.hpp"

namespace kestrum {

// The frame as a link of `dialect` must receive it. A frame of another type, any frame
// for a Kestrum link and a publication of at most eight fields come back unchanged.
// A longer publication is cut right before its ninth field: the separating space goes,
// and a quoted ninth field is cut before its opening quote. None when the byte before
// the ninth field is not a space, so the fields cannot be cut cleanly.
[[nodiscard]] std::optional<LinkFrame> adapt_server_publication(const LinkFrame& frame,
                                                                LinkDialect dialect);

} // namespace kestrum
