/*
 * Pins the exact wording of two renderings of an error value: error_text gives a readable message,
 * error_debug the variant's name with any fields it has. Whole strings are compared, so a changed
 * space or brace fails too.
 */
#include "protocol/frames/error_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(NoticeEncodeError, DisplaysWrappedErrorsUnchanged) {
  // The same two numbers, length first and limit second, have to come back in both renderings.
  const auto too_large = FrameCodecError::payload_too_large(70000, 65535);
  struct Case {
    NoticeEncodeError error;
    std::string text;
    std::string debug;
  };
  // A wrapped error keeps its own message in the text, with nothing added. Only the debug form
  // shows the wrapper, as Frame(...) or Encoding(...) around the inner variant.
  const std::vector<Case> cases = {
      {NoticeEncodeError::invalid_server_name(),
       "configured server name must be nonempty and must not contain NUL, CR, or LF",
       "InvalidServerName"},
      {NoticeEncodeError::from(too_large), "payload length 70000 exceeds configured maximum 65535",
       "Frame(PayloadTooLarge { payload_length: 70000, max_payload: 65535 })"},
      {NoticeEncodeError::from(encoding::Cp932Error::UnrepresentableCp932),
       "text contains a character that CP932 cannot represent", "Encoding(UnrepresentableCp932)"},
      {NoticeEncodeError::from(encoding::Cp932Error::InvalidCp932), "input is not valid CP932",
       "Encoding(InvalidCp932)"},
      {NoticeEncodeError::from(encoding::Cp932Error::InputTooLarge), "input is too large to encode",
       "Encoding(InputTooLarge)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
  }
}

TEST(LoginVerifierError, Texts) {
  EXPECT_EQ(error_text(LoginVerifierError::Storage), "login account storage failed");
  EXPECT_EQ(error_debug(LoginVerifierError::Storage), "Storage");
  EXPECT_EQ(error_text(LoginVerifierError::VerifierUnavailable),
            "login password verifier is unavailable");
  EXPECT_EQ(error_debug(LoginVerifierError::VerifierUnavailable), "VerifierUnavailable");
  // Unlike the values above, this one has no separate sentence: both renderings are the bare name.
  EXPECT_EQ(error_text(ActorClosed{}), "ActorClosed");
  EXPECT_EQ(error_debug(ActorClosed{}), "ActorClosed");
}

} // namespace
} // namespace kestrum::protocol
