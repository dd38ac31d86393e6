#pragma once

// The receipt of a restore (9363): what the requester received under its tickets for one
// object,
//   object-key SP n *( SP ticket SP bytes )       n below 2^63, exactly 2n + 2 fields
// Every named ticket must be one of this session's for this object, each named once;
// otherwise the receipt is refused with code 9 (the object key as tag) and nothing
// changes, so a corrected receipt may follow. An accepted receipt credits each provider,
// in order, with the least of the bytes it reports, the ticket's offer and what is left
// of the object's size (so one receipt never credits more than the object), to the
// provider owner's assist tally and, for a fragment, to the fragment's earned bytes, in
// one transaction; then all of the session's tickets for the object go, named or not,
// and providers behind a link are told to drop theirs. Nothing is answered then.
//
// Refusals: 2 no owner, 1 malformed (the request's tag). A database failure fails the
// request and keeps the tickets. Called by the dispatcher under the registry lock.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_provide_receipt(VwbRequestContext& request,
                                                      std::string_view payload);

} // namespace kestrum
