// The extension frames that follow a relayed transfer message, by what the receiver and
// the subject negotiated and declared.

#include "delivery/transfers/xkp_companion_frames.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension/xkp_hash.hpp"

namespace kestrum {
namespace {

// Builds a receiver and a subject record for each case, hands both to xkp_companion_frames with
// one payload, and compares the returned types and texts, order included. The cases run from no
// frames, through the 9204 frame alone, to 9204 followed by 9206.
TEST(XkpCompanionFrames, FollowTheCommonCapabilitiesAndTheDeclaredFingerprint) {
  protocol::XkpHash fingerprint{};
  fingerprint.fill(0x5a);
  const std::string hex = protocol::xkp_hash_to_hex(fingerprint);
  const auto record = [](std::optional<std::uint32_t> mask, bool cell,
                         std::optional<protocol::XkpHash> declared) {
    SessionRecord r;
    // A mask of 0 still creates a state, so an extension with no capabilities stays distinct from
    // nullopt, which leaves the record without one.
    if (mask) {
      XkpHashState state;
      state.capability_mask = *mask;
      // Without a cell, declared is dropped; a cell holding nullopt is the separate case of a
      // subject that has declared nothing yet.
      if (cell) {
        state.fingerprint = std::make_shared<XkpFingerprintCell>();
        state.fingerprint->fingerprint = declared;
      }
      r.xkp_hash_state = std::move(state);
    }
    return r;
  };
  using CompanionFrames = std::vector<std::pair<std::uint16_t, std::string>>;
  struct Case {
    const char* what;
    SessionRecord receiver;
    SessionRecord subject;
    CompanionFrames frames;
  };
  const std::string payload = "alice \"song.mp3\" 3";
  // Masks 0 and 1 share no bit and give no frames; 1 and 1 give 9204, the payload plus " 9400".
  // 9206 also needs the subject's fingerprint and a cell on the receiver's side.
  Case cases[] = {
      {"the receiver without the extension", record(std::nullopt, false, {}), record(1, true, fingerprint),
       {}},
      {"the subject without the extension", record(1, true, {}), record(std::nullopt, false, {}), {}},
      {"no common capability", record(0, true, {}), record(1, true, fingerprint), {}},
      {"common 9400, no fingerprint declared", record(1, true, {}), record(1, true, std::nullopt),
       {{9204, payload + " 9400"}}},
      {"a declared fingerprint, the receiver keeps no cell", record(1, false, {}),
       record(1, true, fingerprint), {{9204, payload + " 9400"}}},
      {"a declared fingerprint", record(1, true, {}), record(1, true, fingerprint),
       {{9204, payload + " 9400"}, {9206, payload + " " + hex}}},
  };
  for (const Case& c : cases) {
    CompanionFrames got;
    for (const protocol::Frame& frame : xkp_companion_frames(c.receiver, c.subject, payload)) {
      // Copies the text, since got is compared after the loop, when the returned frames are gone.
      got.emplace_back(frame.message_type, std::string(frame.payload.view()));
    }
    EXPECT_EQ(got, c.frames) << c.what;
  }
}

} // namespace
} // namespace kestrum
