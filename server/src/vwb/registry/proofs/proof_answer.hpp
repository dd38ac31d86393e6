#pragma once

// The proof answer (9351): a holder's reply to the challenge of a proof round, either the
// block with its Merkle path ("proof ...") or the statement that the fragment is gone
// ("absent <root> <block>"); roots and siblings in either case of hex digits. An answer
// that matches the session's open challenge ends it: a valid proof marks the fragment
// proved, an invalid one removes it (its earnings decay, its size is charged to the
// holder's owner), an absent answer marks it absent; the device's next proof is then
// scheduled. Answers that match no open challenge change nothing and get no reply. Only
// an unbound session (2) and an undecodable payload (1) are answered.
//
// Called by the dispatcher under the registry lock.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_proof_answer(VwbRequestContext& request,
                                                   std::string_view payload);

} // namespace kestrum
