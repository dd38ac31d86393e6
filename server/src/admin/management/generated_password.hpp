#pragma once

// The password the server makes for an account created without one: 12 characters of
// an alphabet without look-alikes (no "l", "o", "I", "O", "0" or "1"), derived, not
// drawn, so that the same secret and user name (in any letter case) always give the
// same password and an administrator can make it again.
//
// The message is a fixed 30-byte label followed by the user name's Unicode lower-case
// fold; block 0 is HMAC-SHA-256(secret, message), block k (1..254) HMAC-SHA-256(secret,
// message followed by the byte k). Their bytes are walked in order: a byte below 224
// picks the character at its value mod 56 (224 = 4 * 56, so every character is equally
// likely), a larger one is skipped. Characters still missing after block 254 are "a".
//
// None when the digest cannot be computed. The password is the caller's to wipe
// (wipe_secret); every intermediate buffer is wiped here. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::size_t kGeneratedPasswordLength = 12;
inline constexpr std::string_view kGeneratedPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Changing it changes every generated password.
inline constexpr std::string_view kGeneratedPasswordLabel{"kestrum generated password v1\0", 30};

[[nodiscard]] std::optional<std::string> derive_generated_password(std::string_view secret,
                                                                   std::string_view username);

} // namespace kestrum
