#include "protocol/session/login.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

using ErrorKind = LoginDecodeError::Kind;

TEST(DecodeLogin, ReadsTheFiveFields) {
  struct Case {
    const char* name;
    std::string payload;
    LoginRequest request;
  };
  const std::vector<Case> cases = {
      {"quoted client",
       "joe secret 6699 \"WinMX v3.31\" 3",
       {"joe", "secret", 6699, "WinMX v3.31", 3, ""}},
      {"extra after speed",
       "joe secret 6699 \"WinMX v3.31\" 3 7 x",
       {"joe", "secret", 6699, "WinMX v3.31", 3, " 7 x"}},
      {"spaces before and between fields",
       "  joe   secret  0 client    10",
       {"joe", "secret", 0, "client", 10, ""}},
      {"quoted everything", "\"jo e\" \"\" \"00080\" \"c\" \"1\"", {"jo e", "", 80, "c", 1, ""}},
      {"quoted speed then extra", "a b 1 c \"2\" rest", {"a", "b", 1, "c", 2, " rest"}},
      {"trailing space", "a b 65535 c 0 ", {"a", "b", 65535, "c", 0, " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(MessageType::Login, c.payload);
    const auto outcome = decode_login(frame);
    ASSERT_TRUE(outcome.is_parsed()) << error_debug(outcome.failure());
    EXPECT_EQ(outcome.value(), c.request);
  }
}

TEST(DecodeLogin, ErrorsInOrderOfPrecedence) {
  struct Case {
    const char* name;
    std::string payload;
    LoginDecodeError error;
  };
  const std::vector<Case> cases = {
      {"empty", "", {ErrorKind::MissingField, 1}},
      {"blank", "   ", {ErrorKind::MissingField, 1}},
      {"nick only", "joe", {ErrorKind::MissingField, 2}},
      {"nick and password", "joe pass", {ErrorKind::MissingField, 3}},
      {"port added", "joe pass 6699", {ErrorKind::MissingField, 4}},
      {"port added, trailing spaces", "joe pass 6699   ", {ErrorKind::MissingField, 4}},
      {"unquoted client added", "joe pass 6699 client", {ErrorKind::MissingField, 5}},
      {"quoted client ends payload", "joe pass 6699 \"cli ent\"", {ErrorKind::MissingField, 5}},
      {"quote inside nick", "jo\"e pass 6699 client 3", {ErrorKind::BadQuoting, 1}},
      {"quote inside password", "joe pa\"ss 6699 client 3", {ErrorKind::BadQuoting, 2}},
      {"client quote goes on", "joe pass 6699 \"cli\"ent 3", {ErrorKind::BadQuoting, 4}},
      {"client quote never closed", "joe pass 6699 \"client 3", {ErrorKind::BadQuoting, 4}},
      {"opening quote last", "joe pass 6699 client \"", {ErrorKind::BadQuoting, 5}},
      {"speed quote goes on", "joe pass 6699 client \"3\"x", {ErrorKind::BadQuoting, 5}},
      {"quote inside speed", "joe pass 6699 client 3\"", {ErrorKind::BadQuoting, 5}},
      // Quoting is read before any number: a bad field 4 wins over a bad port.
      {"bad quoting before bad port", "joe pass port \"x\"y 3", {ErrorKind::BadQuoting, 4}},
      {"missing field before bad port", "joe pass port client", {ErrorKind::MissingField, 5}},
      {"port 65536", "joe pass 65536 client 3", {ErrorKind::InvalidPort, 0}},
      {"empty quoted port", "joe pass \"\" client 3", {ErrorKind::InvalidPort, 0}},
      {"signed port", "joe pass +1 client 3", {ErrorKind::InvalidPort, 0}},
      {"hex port", "joe pass 0x10 client 3", {ErrorKind::InvalidPort, 0}},
      {"speed 11", "joe pass 6699 client 11", {ErrorKind::InvalidLinkSpeed, 0}},
      {"speed not a number", "joe pass 6699 client fast", {ErrorKind::InvalidLinkSpeed, 0}},
      {"empty quoted speed", "joe pass 6699 client \"\"", {ErrorKind::InvalidLinkSpeed, 0}},
      {"port checked before speed", "joe pass 70000 client 11", {ErrorKind::InvalidPort, 0}},
      {"NUL before anything", std::string("jo\"e pass\0", 10), {ErrorKind::ContainsNul, 0}},
      {"NUL in extra", std::string("joe pass 1 c 2 \0", 16), {ErrorKind::ContainsNul, 0}},
      {"NUL alone", std::string("\0", 1), {ErrorKind::ContainsNul, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = decode_login(frame_of(MessageType::Login, c.payload));
    ASSERT_TRUE(outcome.is_malformed());
    EXPECT_EQ(outcome.failure(), c.error) << error_debug(outcome.failure());
  }
}

TEST(DecodeLogin, OtherTypesAreNotRead) {
  EXPECT_TRUE(decode_login(frame_of(MessageType::Friends, "joe pass 1 c 2")).is_not_this_type());
}

TEST(LoginDecodeError, DebugForms) {
  EXPECT_EQ(error_debug(LoginDecodeError{ErrorKind::ContainsNul, 0}), "ContainsNul");
  EXPECT_EQ(error_debug(LoginDecodeError{ErrorKind::MissingField, 3}), "MissingField(3)");
  EXPECT_EQ(error_debug(LoginDecodeError{ErrorKind::BadQuoting, 4}), "BadQuoting(4)");
  EXPECT_EQ(error_debug(LoginDecodeError{ErrorKind::InvalidPort, 0}), "InvalidPort");
  EXPECT_EQ(error_debug(LoginDecodeError{ErrorKind::InvalidLinkSpeed, 0}), "InvalidLinkSpeed");
}

TEST(LoginReplies, ErrorFrames) {
  EXPECT_EQ(encode_login_error("bad", 100)->view(), std::string("\x03\x00\x00\x00"
                                                                "bad",
                                                                7));
  EXPECT_EQ(encode_login_error("bad", 2),
            std::unexpected(FrameCodecError::payload_too_large(3, 2)));

  const std::string dashes("\x02\x00\x94\x01--", 6);
  const std::array<std::string_view, 1> one{"oops"};
  const auto block = encode_dashed_error_block(one, 100);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, (std::vector<SharedBytes>{SharedBytes::copy_of(dashes),
                                              SharedBytes::copy_of(std::string("\x04\x00\x94\x01oops", 8)),
                                              SharedBytes::copy_of(dashes)}));
  // Two lines keep their order between the dashes.
  const std::array<std::string_view, 2> two{"Server leaf", "Leaf 2.1"};
  const auto pair = encode_dashed_error_block(two, 100);
  ASSERT_TRUE(pair.has_value());
  ASSERT_EQ(pair->size(), 4u);
  EXPECT_EQ((*pair)[1].view().substr(4), "Server leaf");
  EXPECT_EQ((*pair)[2].view().substr(4), "Leaf 2.1");
  EXPECT_EQ((*pair)[3].view(), dashes);
  // A line too long for the limit fails the block; the dashes alone would fit.
  EXPECT_EQ(encode_dashed_error_block(two, 10),
            std::unexpected(FrameCodecError::payload_too_large(11, 10)));

  const SharedBytes text = SharedBytes::copy_of("shared text");
  const Frame bare = build_error_message_frame(text);
  EXPECT_EQ(bare.message_type, 404);
  EXPECT_EQ(bare.payload.data(), text.data()); // shares, does not copy
}

TEST(ChangePassword, Decodes701AndItsLinkedForm) {
  EXPECT_EQ(decode_change_password(frame_of(MessageType::ChangePassword, "newpass extra")),
            DecodeOutcome<std::string_view>("newpass"));
  EXPECT_EQ(decode_change_password(frame_of(MessageType::ChangePassword, "\"new pass\"")),
            DecodeOutcome<std::string_view>("new pass"));
  EXPECT_TRUE(decode_change_password(frame_of(MessageType::ChangePassword, "")).is_malformed());
  EXPECT_TRUE(decode_change_password(frame_of(MessageType::Ghost, "x")).is_not_this_type());

  struct Case {
    std::string payload;
    std::optional<LinkedChangePassword> result;
  };
  const std::vector<Case> cases = {
      {"alice newpass", LinkedChangePassword{"alice", "newpass"}},
      // The whole rest is the password: quotes, spaces and tabs are its own bytes.
      {"alice \"new pass\" x", LinkedChangePassword{"alice", "\"new pass\" x"}},
      {"alice with\ttab", LinkedChangePassword{"alice", "with\ttab"}},
      {"alice  lead", LinkedChangePassword{"alice", " lead"}},
      {"花子 パスワード", LinkedChangePassword{"花子", "パスワード"}},
      {" newpass", std::nullopt}, // empty prefix
      {"alice", std::nullopt},    // no space
      {"alice ", std::nullopt},   // nothing after the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_linked_change_password(frame_of(MessageType::ChangePassword, c.payload)),
              c.result);
  }
  EXPECT_EQ(decode_linked_change_password(frame_of(MessageType::Ghost, "alice x")),
            std::nullopt);
}

TEST(GhostRequestPayload, EmptyPairOrMalformed) {
  using Form = GhostRequestPayload::Form;
  EXPECT_EQ(decode_ghost_request(frame_of(MessageType::Ghost, "")),
            DecodeOutcome<GhostRequestPayload>(GhostRequestPayload{Form::Empty, {}, {}}));
  EXPECT_TRUE(decode_ghost_request(frame_of(MessageType::Ghost, "one")).is_malformed());
  EXPECT_EQ(decode_ghost_request(frame_of(MessageType::Ghost, "a b c")),
            DecodeOutcome<GhostRequestPayload>(GhostRequestPayload{Form::Pair, "a", "b"}));
  EXPECT_TRUE(decode_ghost_request(frame_of(MessageType::ClientBlockList, "a b")).is_not_this_type());
  EXPECT_EQ(encode_empty_ghost().view(), std::string("\x00\x00\xB8\x1F", 4));
}

TEST(WholePayloadMessages, PassThePayloadOn) {
  struct Case {
    std::optional<std::string_view> (*decode)(const Frame&);
    MessageType type;
  };
  const std::vector<Case> cases = {
      {decode_client_blocklist_request, MessageType::ClientBlockList},
      {decode_remote_config_variable_request, MessageType::RemoteConfigVariable},
      {decode_remote_config_variable_all_request, MessageType::RemoteConfigVariableAll},
      {decode_link_server_quit, MessageType::LinkServerQuit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wire(c.type));
    const Frame frame = frame_of(c.type, " any \"payload\" ");
    const auto payload = c.decode(frame);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->data(), frame.payload.data());
    EXPECT_EQ(*payload, " any \"payload\" ");
    EXPECT_EQ(c.decode(frame_of(c.type, "")), std::string_view());
    EXPECT_EQ(c.decode(frame_of(MessageType::Login, "x")), std::nullopt);
  }
}

TEST(ResumeRequest, AnsweredByAnEmpty217) {
  const auto answer = answer_resume_request(frame_of(MessageType::ResumeRequest, "file 1234"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->view(), std::string("\x00\x00\xD9\x00", 4));
  EXPECT_EQ(answer_resume_request(frame_of(MessageType::ResumeEnd, "")), std::nullopt);
}

TEST(EncodeFrameOfType, CopiesThePayload) {
  EXPECT_EQ(encode_frame_of_type(401, "#chan", 100)->view(),
            std::string("\x05\x00\x91\x01#chan", 9));
  EXPECT_EQ(encode_frame_of_type(401, "#chan", 4),
            std::unexpected(FrameCodecError::payload_too_large(5, 4)));
}

} // namespace
} // namespace kestrum::protocol
