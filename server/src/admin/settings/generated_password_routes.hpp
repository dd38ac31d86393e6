#pragma once

// GET and PUT /api/v1/admin/settings/generated-password: the switch of the passwords the
// server makes for accounts registered without one, and their secret.
//
// Both answer {"enabled", "secretConfigured"}; a fresh database reads enabled, with no
// secret, and GET creates nothing. PUT takes {"enabled", "secret" (default "")}: it sets
// the switch (creating the row with a random secret when there is none, unless the PUT
// is the fresh read sent back, the switch on and no secret, which stores nothing), then, for a
// non-empty text, replaces the secret by derive_generated_password_secret of it, so that
// installations given the same text make the same passwords. The text is used as given;
// it and the secret are never answered, logged or audited.
//
//   401 (empty)   no administrator
//   503 {"error":"generated_password_unavailable"}  the store failed (a switch already
//                 changed stays changed)
// Audit of PUT: "admin.password.generated.settings", target "secret" for a secret change
// (success or failure), then "settings" for the switch. The store work runs on the
// blocking-work pool.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"

namespace kestrum {

// SHA-256 of a fixed 37-byte label followed by `text`; none when the digest fails.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>>
derive_generated_password_secret(std::string_view text);

using GeneratedPasswordRouteState = StoreRouteState;

[[nodiscard]] AdminRouter generated_password_router(GeneratedPasswordRouteState state);

} // namespace kestrum
