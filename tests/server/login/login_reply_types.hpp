#pragma once

// Message types of the replies that the login tests decode from a session's outbox.

#include <cstdint>

#include "protocol/frames/message_type.hpp"

namespace kestrum::testing {

// The refusal of a login, its reason as the payload.
inline constexpr std::uint16_t kLoginError = protocol::wire(protocol::MessageType::LoginError);

} // namespace kestrum::testing
